// MemorySink: a log output for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/logger/logfile.hpp"
#include "tests/support/testing/lines.hpp"

namespace glimpsor::testing {

// A log output that keeps every write in memory (the logger writes one whole line, newline
// included, per call), for tests to read and wait on. Safe to use from several threads.
class MemorySink : public logger::Sink {
 public:
  errors::Status Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(p);
    cv_.notify_all();
    return {};
  }
  errors::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

  // Whether the log closed its output.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Every write, in order, as written.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Everything written, as one text.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_)
      out += l;
    return out;
  }
  // Lines containing every one of `parts`.
  std::vector<std::string> Find(std::initializer_list<std::string> parts) const {
    return LinesWith(Lines(), parts);
  }
  // Lines of `level` as the log pads it ("INFO ", "ERROR") whose message is `message`.
  std::vector<std::string> Find(const std::string& level, const std::string& message) const {
    return Find({"[" + level + "] " + message + " "});
  }
  // Waits until a line contains `part`; the line, or empty text at the time limit.
  std::string WaitFor(const std::string& part,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] { return (found = FirstWith(lines_, part)).has_value(); });
    return found.value_or("");
  }
  // Waits until at least `n` lines were written; the lines at that time (fewer at the limit).
  std::vector<std::string> WaitLines(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace glimpsor::testing
