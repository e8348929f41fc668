/*
 * Pairs a recency list with a hash index into it, both used under one mutex. Refused only looks a
 * client up, while Failed adds it or restarts its window; both go through Find, so a refused
 * request also makes its client the most recently seen.
 */
#include "src/server/failed_attempts.hpp"

#include <algorithm>

namespace glimpsor::server {

FailedAttempts::FailedAttempts(std::int64_t limit, std::size_t capacity, Clock::duration window)
    : limit_(std::max<std::int64_t>(limit, 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      window_(window) {}

FailedAttempts::Entry* FailedAttempts::Find(std::string_view client) {
  auto it = index_.find(client);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without moving the entry, so the iterators and key views in index_
  // stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return &*it->second;
}

std::optional<FailedAttempts::Refusal> FailedAttempts::Refused(std::string_view client,
                                                               Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* e = Find(client);
  if (e == nullptr || now - e->start >= window_ || e->failures < limit_) return std::nullopt;
  ++e->refusals;
  // With a 1 s window, a refusal 0.3 s after its start gives 0.7 s.
  return Refusal{e->start + window_ - now, e->refusals == 1};
}

void FailedAttempts::Failed(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* e = Find(client);
  if (e == nullptr) {
    if (order_.size() >= capacity_) {
      // Erased before the node, since the index key views that node's string.
      index_.erase(order_.back().client);
      order_.pop_back();
    }
    order_.push_front(Entry{std::string(client), now, 0, 0});
    e = &order_.front();
    index_.emplace(e->client, order_.begin());
  }
  if (now - e->start >= window_) {
    e->start = now;
    e->failures = 0;
    e->refusals = 0;
  }
  ++e->failures;
}

std::size_t FailedAttempts::Clients() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace glimpsor::server
