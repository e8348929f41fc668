// What the two warm modes (context_mode.cpp, page_mode.cpp) share: a job runs in a page of a fresh
// isolated browser context of the worker's browser (its own, or the one it shares), made while the
// worker is idle when it can be, and disposed of, with its renderer, when it is not kept.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/pool/internal/mode.hpp"

namespace glimpsor::pool {

// Clean-up after a job (disposing of its context, clearing the reused page).
inline constexpr auto kCleanupLimit = std::chrono::seconds(5);

class WarmMode : public Mode {
 public:
  explicit WarmMode(Shared& shared) : shared_(shared) {}

  bool Warm() const override { return true; }
  // Makes the next job's page unless one is ready.
  void Prepare(const core::Context& worker_ctx, browser::Browser& own) override;
  // The page made while idle, else a new one; reports the "context" phase.
  errors::Result<std::shared_ptr<browser::Page>> Open(const core::Context& job_ctx,
                                                      browser::Browser* own) override;
  void BrowserReplaced() override { next_.reset(); }

 protected:
  // Disposes of the page's browser context, which also ends its renderer, one that no longer
  // answers (a script that never yields) included. True when it could not be disposed of: then
  // only replacing the browser ends it.
  bool Dispose(const core::Context& worker_ctx, browser::Page& page, const std::string& url);
  // Keeps `page` for the next job.
  void Keep(std::shared_ptr<browser::Page> page) { next_ = std::move(page); }

  Shared& shared_;

 private:
  std::shared_ptr<browser::Page> next_;  // the next job's page, when it is ready
};

}  // namespace glimpsor::pool
