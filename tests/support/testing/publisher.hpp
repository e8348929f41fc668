// RecordingPublisher: a broker publisher for tests of the producers (logger, tracer) that keeps
// every message it is given instead of sending it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "src/logger/publisher.hpp"
#include "tests/support/testing/eventually.hpp"

namespace glimpsor::testing {

// One message as it was published.
struct Published {
  std::string exchange, route, payload;
  bool ctx_has_deadline = false;  // whether the publishing context carried a deadline
};

// Records every message, in the order the calls took the lock; safe to use from several threads.
// While held, a publishing call waits until the publisher is released or the call's context ends;
// a message whose context ends first is dropped, as a publisher that gives up would drop it.
class RecordingPublisher : public logger::RillPublisher {
 public:
  void Pub(const core::Context& ctx, std::string_view exchange, std::string_view route,
           std::string payload) override {
    std::unique_lock lock(mu_);
    while (held_) {
      if (ctx.Done()) return;
      // Woken by Hold(false); the context is looked at again now and then.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    got_.push_back({std::string(exchange), std::string(route), std::move(payload),
                    ctx.Deadline().has_value()});
    cv_.notify_all();
  }

  // Holds (true) or releases (false) every publishing call from now on.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }

  // Waits until at least `n` messages arrived or `limit` passed; every message recorded by then.
  std::vector<Published> WaitFor(std::size_t n,
                                 std::chrono::milliseconds limit = kEventuallyLimit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

  std::size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Published> got_;
};

}  // namespace glimpsor::testing
