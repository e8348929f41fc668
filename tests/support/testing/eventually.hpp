// Waiting in tests for a condition that another thread or process brings about, instead of
// sleeping for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace glimpsor::testing {

// Generous, so that a loaded machine does not fail a test; it is reached only when the condition
// never holds.
inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Evaluates `pred` every 20 ms until it holds or `limit` has passed. Returns the last evaluation,
// so a condition that comes true just at the limit still counts.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace glimpsor::testing
