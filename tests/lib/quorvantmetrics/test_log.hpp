// A log sink for the registry tests: keeps every entry.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/quorvantmetrics/quorvantmetrics.hpp"

namespace quorvantmetrics::testing {

class CaptureLog : public Logger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Forgets what was logged so far (such as the check manager's start-up lines).
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Entries that contain `part`.
  std::vector<std::string> Matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view line) const {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A registry configuration that never flushes on its own and logs everything into `log`.
inline Config QuietConfig(std::shared_ptr<CaptureLog> log, std::string url = "none") {
  Config c;
  c.Log = std::move(log);
  c.Debug = true;
  c.Interval = "0";
  c.CheckManager.Check.SubmissionURL = std::move(url);
  return c;
}

}  // namespace quorvantmetrics::testing
