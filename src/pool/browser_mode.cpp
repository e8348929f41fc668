// The browser mode: each job runs in a fresh browser process of its own, launched in the job's
// context from the executable found on the search path. The worker's own browser is not used.
#include "src/pool/internal/mode.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

namespace {

class BrowserMode final : public Mode {
 public:
  explicit BrowserMode(Shared& shared) : shared_(shared) {}

  bool Warm() const override { return false; }

  errors::Result<std::shared_ptr<browser::Page>> Open(const core::Context& job_ctx,
                                                      browser::Browser* /*own*/) override {
    const auto t0 = Clock::now();
    auto options =
        shared_.launcher.OptionsFor(browser::FindExecutable(shared_.settings.search_path), false);
    if (!options) return options.Failure();
    // Bound to the job's context: the job's end ends the browser.
    auto launched = browser::Browser::Launch(job_ctx, *options);
    if (!launched) return launched.Failure();
    job_browser_ = std::move(*launched);
    ++shared_.browsers;
    shared_.Phase("launch", t0);
    return job_browser_->FirstPage();
  }

  bool CleanUp(const core::Context& /*worker_ctx*/, std::shared_ptr<browser::Page> /*page*/,
               const std::string& /*url*/, bool /*ok*/) override {
    if (job_browser_) {
      job_browser_->Close();  // the job's browser process ends here
      job_browser_.reset();
      --shared_.browsers;
    }
    return false;
  }

 private:
  Shared& shared_;
  std::unique_ptr<browser::Browser> job_browser_;  // while a job runs
};

}  // namespace

std::unique_ptr<Mode> NewBrowserMode(Shared& shared) {
  return std::make_unique<BrowserMode>(shared);
}

}  // namespace glimpsor::pool
