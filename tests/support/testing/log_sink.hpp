// MemorySink: a log output for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/logger/logfile.hpp"

namespace glimpsor::testing {

// A log output that keeps every line in memory, for tests to read and wait on.
class MemorySink : public logger::Sink {
 public:
  std::pair<std::size_t, errors::Err> Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(p);
    cv_.notify_all();
    return {p.size(), nullptr};
  }
  errors::Err Close() override { return nullptr; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing every one of `parts`.
  std::vector<std::string> Find(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (const auto& p : parts)
        all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Waits until a line contains `part`; the line, or empty text at the time limit.
  std::string WaitFor(const std::string& part,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace glimpsor::testing
