// The browser mode: each job runs in a fresh browser process of its own, never used by another
// job: a standby browser launched ahead of it (standby.hpp) when one is ready and answers, else
// one launched in the job's context from the executable found on the search path. Either way the
// job's browser ends when the job's context ends, or after its result was delivered. The worker's
// own browser is not used.
#include <memory>
#include <utility>

#include "src/pool/internal/mode.hpp"
#include "src/pool/internal/pool_browser.hpp"
#include "src/pool/internal/shared.hpp"
#include "src/pool/internal/standby.hpp"

namespace glimpsor::pool {

namespace {

class BrowserMode final : public Mode {
 public:
  explicit BrowserMode(Shared& shared) : shared_(shared) {}

  bool Warm() const override { return false; }

  errors::Result<std::shared_ptr<browser::Page>> Open(const core::Context& job_ctx,
                                                      browser::Browser* /*own*/) override {
    const auto t0 = Clock::now();
    if (!TakeStandby(job_ctx)) {
      if (errors::Status s = LaunchOwn(job_ctx); !s) return s.Failure();
    }
    shared_.Phase("launch", t0);
    return job_->Browser().FirstPage();
  }

  bool CleanUp(const core::Context& /*worker_ctx*/, std::shared_ptr<browser::Page> /*page*/,
               const std::string& /*url*/, bool /*ok*/) override {
    if (bound_ != 0) job_ctx_.Unregister(std::exchange(bound_, 0));
    job_ctx_ = core::Context();
    job_.reset();  // the job's browser process ends here
    return false;
  }

 private:
  // A standby browser for the job, bound to the job's context as one launched in it would be: the
  // context's end kills it, for the same reason, so the job's steps fail at once and say why.
  // (The callback holds the context until CleanUp drops it, or until it ran.)
  bool TakeStandby(const core::Context& job_ctx) {
    if (!shared_.browsers.standby) return false;
    job_ = shared_.browsers.standby->Take(job_ctx);
    if (!job_) return false;
    job_ctx_ = job_ctx;
    bound_ = job_ctx.OnDone([release = job_->Release(), ctx = job_ctx] { release(ctx.End()); });
    return true;
  }

  // Launches the job's browser in the job's context: the job's end ends the browser.
  errors::Status LaunchOwn(const core::Context& job_ctx) {
    auto options = shared_.browsers.launcher.FreshOptions(job_ctx);
    if (!options) return options.Failure();
    auto launched = browser::Browser::Launch(job_ctx, *options);
    if (!launched) return launched.Failure();
    job_ = std::make_unique<PoolBrowser>(shared_.figures, OwnBrowser{std::move(*launched), {}});
    return {};
  }

  Shared& shared_;
  std::unique_ptr<PoolBrowser> job_;  // while a job runs
  core::Context job_ctx_;
  core::Context::Registration bound_ = 0;  // on job_ctx_: ends a standby browser with the job
};

}  // namespace

std::unique_ptr<Mode> NewBrowserMode(Shared& shared) {
  return std::make_unique<BrowserMode>(shared);
}

}  // namespace glimpsor::pool
