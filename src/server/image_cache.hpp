// The image cache: finished captures kept for a while, so that a request for a picture taken a
// moment ago is answered without a worker.
//
// An entry is one image under the key of the request that asked for it (ScopedKey: the request's
// canonical key, pool::CaptureRequest::Key(), within its client's own when the scope is per
// client). It is fresh for the cache's time limit from the moment it was
// kept; a stale entry is never handed out (it is dropped when next looked up or when room is
// needed). The entries' bytes (image plus key) never exceed the cache's bound: keeping an image
// first drops the least recently used entries until it fits, and an image that alone is larger
// than the whole bound is not kept at all (any older image under its key is dropped too, so the
// cache never answers with a picture older than the last one taken). Only the caller decides what
// is worth keeping: the image endpoint keeps successful captures only.
//
// Every member is safe from any thread; no lock is held while bytes are copied or hashed (images
// are shared, immutable, between the cache and the responses that send them).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/context.hpp"
#include "src/pool/picture.hpp"

namespace glimpsor::server {

// One captured image, as the cache keeps it and as every response that sends it reads it.
struct CapturedImage {
  std::string bytes;
  std::string content_type;
  // The size drawn and the size the page had, when the picture was cut.
  std::optional<pool::Clip> clipped;
  // The main document's HTTP status; 0: not known.
  int target_status = 0;
  // The strong entity tag (quoted) of an image the cache keeps; empty for one it does not.
  std::string etag;
  // When the image was kept, by the cache's clock.
  core::Clock::time_point stored{};
};

// The strong entity tag of `bytes`: the SHA-256 digest in lower-case hexadecimal, quoted; empty
// when the digest could not be computed (out of memory).
std::string StrongTag(std::string_view bytes);

// The key an image is kept and shared under: `request_key` (a canonical request key) within
// `client`'s own keys, or, without a client, the same for every client. Keys of different clients
// never meet: the client's name is prefixed with its length.
std::string ScopedKey(std::optional<std::string_view> client, std::string_view request_key);

class ImageCache {
 public:
  using Clock = std::function<core::Clock::time_point()>;

  // Keeps images for `ttl` within `max_bytes`; `now` is the clock (tests pass their own).
  ImageCache(std::chrono::nanoseconds ttl, std::size_t max_bytes, Clock now = &core::Clock::now);
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The fresh image kept under `key`, now the most recently used; null when there is none.
  std::shared_ptr<const CapturedImage> Get(const std::string& key);
  // Whether an image of `size` bytes under `key` may be kept at all.
  bool Fits(const std::string& key, std::size_t size) const;
  // Keeps `image` under `key` in place of what was there, counting it fresh from image->stored.
  // False when it does not fit (nothing is kept under `key` then).
  bool Put(const std::string& key, std::shared_ptr<const CapturedImage> image);

  // The cache's clock.
  core::Clock::time_point Now() const { return now_(); }
  std::chrono::nanoseconds Ttl() const { return ttl_; }
  // What the entries hold now: their count, and their bytes (images plus keys).
  std::size_t Entries() const;
  std::size_t Bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const CapturedImage> image;
    std::size_t cost = 0;
  };
  using Lru = std::list<Entry>;  // most recently used first

  // Drops the entry at `it`; mu_ held.
  void Drop(Lru::iterator it);

  const std::chrono::nanoseconds ttl_;
  const std::size_t max_bytes_;
  const Clock now_;

  mutable std::mutex mu_;  // guards everything below
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> index_;  // views of the entries' keys
  std::size_t bytes_ = 0;
};

}  // namespace glimpsor::server
