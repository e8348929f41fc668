/*
 * Keeps at most one page ready ahead of the next job, hands it over when the job opens, and closes
 * pages that are not kept. Making a page early is only a head start: Open makes one itself when
 * none is waiting.
 */
#include "src/pool/internal/warm_mode.hpp"

#include "lib/core/text.hpp"
#include "src/pool/internal/launcher.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

void WarmMode::Prepare(const core::Context& worker_ctx, browser::Browser& own) {
  if (next_) return;
  auto [pctx, stop] = core::Context::WithTimeout(worker_ctx, kLaunchLimit);
  auto page = own.NewIsolatedPage(pctx);
  stop();
  // A failure is dropped here; the next Open tries again and returns its own error to the job.
  if (page) next_ = std::move(*page);
}

errors::Result<std::shared_ptr<browser::Page>> WarmMode::Open(const core::Context& job_ctx,
                                                              browser::Browser* own) {
  const auto t0 = Clock::now();
  if (!own) return errors::Plain("the worker's browser is not running");
  // The move empties next_, so a page goes to one job only and comes back only through Keep.
  std::shared_ptr<browser::Page> page = std::move(next_);
  if (!page) {
    auto made = own->NewIsolatedPage(job_ctx);
    if (!made) return made.Failure();
    page = std::move(*made);
  }
  shared_.Phase("context", t0);
  return page;
}

bool WarmMode::Dispose(const core::Context& worker_ctx, browser::Page& page,
                       const std::string& url) {
  auto [cctx, stop] = core::Context::WithTimeout(worker_ctx, kCleanupLimit);
  errors::Status closed = page.Close(cctx);
  stop();
  // A worker that is stopping gets false even if the close failed, as its browser needs no
  // replacement for a next job.
  if (closed || worker_ctx.Done()) return false;
  if (shared_.log) {
    shared_.log->Write(worker_ctx, logger::LvlWarn, closed.Failure(),
                       core::Json{{"url", core::WithoutUserinfo(url)}}, "unable to close the page");
  }
  return true;
}

}  // namespace glimpsor::pool
