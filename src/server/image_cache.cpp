/*
 * Keeps images in a list ordered by last use, with a hash index from key to list node. Get, Put
 * and Drop change list, index and byte total together under one mutex. StrongTag and ScopedKey
 * share no state and build the strings that callers tag and key images with.
 */
#include "src/server/image_cache.hpp"

#include <optional>
#include <utility>

#include "lib/core/digest.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::server {

std::string StrongTag(std::string_view bytes) {
  // The digest fails only when the library cannot allocate.
  const std::optional<core::Sha256Digest> digest = core::Sha256(bytes);
  if (!digest) return {};
  std::string tag;
  tag.reserve(2 * digest->size() + 2);
  tag += '"';
  core::AppendHex(tag, *digest);
  tag += '"';
  return tag;
}

std::string ScopedKey(std::optional<std::string_view> client, std::string_view request_key) {
  if (!client) return std::string(request_key);
  // Client "a b" with key "c" gives "3:a b c", client "a" with key "b c" gives "1:a b c"; without
  // the length both would be "a b c".
  std::string key = std::to_string(client->size());
  key += ':';
  key += *client;
  key += ' ';
  key += request_key;
  return key;
}

ImageCache::ImageCache(std::chrono::nanoseconds ttl, std::size_t max_bytes, Clock now)
    : ttl_(ttl), max_bytes_(max_bytes), now_(std::move(now)) {}

std::shared_ptr<const CapturedImage> ImageCache::Get(const std::string& key) {
  const core::Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  Lru::iterator entry = it->second;
  if (now - entry->image->stored >= ttl_) {
    Drop(entry);
    return nullptr;
  }
  // Splicing relinks the node without moving it, so the index's iterator and key view stay valid.
  lru_.splice(lru_.begin(), lru_, entry);
  return entry->image;
}

bool ImageCache::Fits(const std::string& key, std::size_t size) const {
  // Subtracting after the first test cannot wrap, as adding the two sizes could.
  return size <= max_bytes_ && key.size() <= max_bytes_ - size;
}

bool ImageCache::Put(const std::string& key, std::shared_ptr<const CapturedImage> image) {
  const std::size_t size = image ? image->bytes.size() : 0;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) Drop(it->second);
  if (!image || !Fits(key, size)) return false;
  const std::size_t cost = size + key.size();
  // Least recently used out first, until the new entry fits.
  while (!lru_.empty() && bytes_ + cost > max_bytes_)
    Drop(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(image), cost});
  // The view must come from the list node's own key, since the caller's string may die before the
  // entry.
  index_.emplace(lru_.front().key, lru_.begin());
  bytes_ += cost;
  return true;
}

std::size_t ImageCache::Entries() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t ImageCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void ImageCache::Drop(Lru::iterator it) {
  bytes_ -= it->cost;
  // Erased before the node, whose key the index still views.
  index_.erase(it->key);
  lru_.erase(it);
}

}  // namespace glimpsor::server
