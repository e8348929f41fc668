// The page mode: the worker's jobs run, one after the other, in one page of an isolated browser
// context of the worker's own browser, brought back to a blank state between jobs (trusted pages
// only: what a page leaves running in its renderer is not ended). After a failed job, or when the
// page cannot be cleared, its context is disposed of and the next job gets a new one.
#include "lib/core/text.hpp"
#include "src/pool/internal/shared.hpp"
#include "src/pool/internal/warm_mode.hpp"

namespace glimpsor::pool {

namespace {

class PageMode final : public WarmMode {
 public:
  using WarmMode::WarmMode;

  bool CleanUp(const core::Context& worker_ctx, std::shared_ptr<browser::Page> page,
               const std::string& url, bool ok) override {
    if (!page) return false;
    if (ok && Clear(worker_ctx, *page, url)) {
      Keep(std::move(page));
      return false;
    }
    return Dispose(worker_ctx, *page, url);
  }

 private:
  // Clears what the job left in the page (see browser::Page::ClearState); false when it cannot.
  bool Clear(const core::Context& worker_ctx, browser::Page& page, const std::string& url) {
    auto [cctx, stop] = core::Context::WithTimeout(worker_ctx, kCleanupLimit);
    errors::Status s = page.ClearState(cctx, {browser::OriginOf(url)});
    stop();
    if (!s && shared_.log && !worker_ctx.Done()) {
      shared_.log->Write(worker_ctx, logger::LvlWarn, s.Failure(),
                         core::Json{{"url", core::WithoutUserinfo(url)}},
                         "unable to clear the page between jobs, replacing it");
    }
    return static_cast<bool>(s);
  }
};

}  // namespace

std::unique_ptr<Mode> NewPageMode(Shared& shared) {
  return std::make_unique<PageMode>(shared);
}

}  // namespace glimpsor::pool
