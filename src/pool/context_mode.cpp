// The context mode: each job runs in a fresh isolated browser context (own cookies, storage, cache
// and permissions) of the browser the worker shares with another one, prepared while the worker is
// idle and disposed of, with its renderer, after the job.
#include "src/pool/internal/warm_mode.hpp"

namespace glimpsor::pool {

namespace {

class ContextMode final : public WarmMode {
 public:
  using WarmMode::WarmMode;

  bool SharesBrowser() const override { return true; }

  bool CleanUp(const core::Context& worker_ctx, std::shared_ptr<browser::Page> page,
               const std::string& url, bool /*ok*/) override {
    return page && Dispose(worker_ctx, *page, url);
  }
};

}  // namespace

std::unique_ptr<Mode> NewContextMode(Shared& shared) {
  return std::make_unique<ContextMode>(shared);
}

}  // namespace glimpsor::pool
