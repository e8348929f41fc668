#include "src/pool/internal/worker.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/core/text.hpp"
#include "src/browser/intercept.hpp"
#include "src/pool/internal/steps.hpp"
#include "src/target/target.hpp"

namespace glimpsor::pool {

namespace {

// Back-off between relaunches of a worker browser that died.
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// An idle worker looks at its browser this often, and gives it this long to answer.
constexpr auto kIdleCheck = std::chrono::seconds(1);
constexpr auto kPingLimit = std::chrono::seconds(5);

}  // namespace

Worker::Worker(Shared& shared, const core::Context& ctx)
    : shared_(shared), ctx_(ctx), mode_(NewMode(shared)), backoff_(kFirstBackoff) {}

void Worker::Run() {
  Log(logger::LvlInfo, nullptr, {}, "starting worker");
  struct Stopped {
    Worker& w;
    ~Stopped() { w.Log(logger::LvlInfo, nullptr, {}, "worker stopped"); }
  } stopped{*this};

  if (errors::Status s = Launch(); !s) {
    Log(logger::LvlError, s.Failure(), {}, "unable to start chromium browser");
    shared_.WorkerGone();
    return;
  }
  Prepare();
  Serve();
  Drop();
}

void Worker::Serve() {
  JobQueue& queue = *shared_.queue;
  while (!ctx_.Done()) {
    if (!own_.browser) {
      if (!Revive()) break;
      continue;
    }
    // The end of the worker's context (the pool was closed) or a closed, drained queue stops it;
    // every kIdleCheck without a job the worker looks at its browser.
    auto [tick, stop_tick] = core::Context::WithTimeout(ctx_, kIdleCheck);
    FairQueue::Status st = FairQueue::Status::Ok;
    auto job = queue.Recv(tick, &st);
    stop_tick();
    if (job) {
      Take(*job);
      continue;
    }
    if (st == FairQueue::Status::Closed || ctx_.Done()) break;
    if (!Healthy()) Drop();
  }
}

void Worker::Take(const std::shared_ptr<Capture>& job) {
  shared_.NotifyRoom();
  if (!job) return;  // never queued: Enqueue and TryEnqueue refuse a null job
  // A browser that died while the worker waited (killed, crashed) is replaced before the job runs.
  if (mode_->Warm() && !Healthy()) {
    Drop();
    Relaunch();
  }
  const bool ok = RunJob(*job);
  if (mode_->Warm()) AfterJob(ok);
}

bool Worker::RunJob(Capture& job) {
  ++shared_.busy;
  shared_.Changed();
  // The job runs in the requester's context plus the capture time limit.
  auto [job_ctx, release_job] =
      core::Context::WithTimeout(job.Ctx(), shared_.settings.chromium_timeout);
  std::shared_ptr<browser::Page> page;
  errors::Result<std::string> result = Attempt(job_ctx, job.Request(), page);
  const bool ok = result.Ok();
  Deliver(job, std::move(result));
  if (mode_->CleanUp(ctx_, std::move(page), job.Url(), ok)) replace_ = true;
  release_job();
  --shared_.busy;
  shared_.Changed();
  return ok;
}

errors::Result<std::string> Worker::Attempt(const core::Context& job_ctx,
                                            const CaptureRequest& request,
                                            std::shared_ptr<browser::Page>& page) {
  const char* stage = kNavigateFailed;
  try {
    auto opened = mode_->Open(job_ctx, own_.browser.get());
    if (!opened) return Failed(kNavigateFailed, opened.Failure());
    page = std::move(*opened);
    // Under a restricting target rule every request the page makes is checked while it loads.
    auto guard =
        browser::RequestGuard::Start(job_ctx, *page, target::CurrentRule(shared_.settings));
    if (!guard) return Failed(kNavigateFailed, guard.Failure());
    return Shoot(job_ctx, shared_, request, *page, stage);
  } catch (const std::exception& e) {
    return Failed(stage, errors::Plain(std::string("exception: ") + e.what()));
  } catch (...) {
    return Failed(stage, errors::Plain("unknown exception"));
  }
}

void Worker::Deliver(Capture& job, errors::Result<std::string> result) {
  if (!result) {
    // Made by Failed: the text is what the requester is told, the cause the failure behind it.
    const errors::Err failure = result.Failure();
    Log(logger::LvlError, failure->Unwrap(), core::Json{{"url", core::WithoutUserinfo(job.Url())}},
        failure->Text());
    result = errors::Wrap(failure->Unwrap(), errors::ErrServer, failure->Text());
  }
  job.Result().Deliver(std::move(result));
}

void Worker::AfterJob(bool ok) {
  ++jobs_;
  const std::int64_t recycle = shared_.settings.chromium_recycle;
  const bool replace = std::exchange(replace_, false);
  if ((!ok || replace) && !Healthy()) {
    Drop();  // relaunched after the back-off
  } else if (replace) {
    // The browser answers, but kept what the job left: replaced before the next job.
    Drop();
    Relaunch();
  } else if (recycle > 0 && jobs_ >= recycle) {
    Recycle();
  }
  Prepare();
}

errors::Status Worker::Launch() {
  auto options = shared_.launcher.OptionsFor(shared_.settings.chromium_path, mode_->Warm());
  if (!options) return errors::Plain(options.Failure()->Text());
  auto launched = LaunchWithin(ctx_, *options);
  if (!launched) return launched.Failure();
  own_ = std::move(*launched);
  jobs_ = 0;
  ++shared_.browsers;
  ++shared_.live;
  shared_.Changed();
  return {};
}

void Worker::Drop() {
  if (!own_.browser) return;
  mode_->BrowserReplaced();
  own_.browser->Close();
  own_.browser.reset();
  own_.release();
  --shared_.browsers;
  --shared_.live;
  shared_.Changed();
}

bool Worker::Relaunch() {
  if (errors::Status s = Launch(); !s) {
    if (!ctx_.Done()) Log(logger::LvlError, s.Failure(), {}, "unable to restart chromium browser");
    return false;
  }
  Log(logger::LvlInfo, nullptr, {}, "chromium browser restarted");
  Prepare();
  return true;
}

bool Worker::Revive() {
  if (ctx_.WaitFor(backoff_)) return false;
  if (Relaunch()) {
    backoff_ = kFirstBackoff;
  } else {
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  }
  return true;
}

void Worker::Recycle() {
  OwnBrowser old = std::move(own_);
  own_ = {};
  mode_->BrowserReplaced();
  --shared_.live;
  if (errors::Status s = Launch(); !s && !ctx_.Done()) {
    Log(logger::LvlError, s.Failure(), {}, "unable to restart chromium browser");
  } else if (s) {
    Log(logger::LvlInfo, nullptr, {}, "chromium browser recycled");
  }
  old.browser->Close();
  old.browser.reset();
  old.release();
  --shared_.browsers;
  shared_.Changed();
}

bool Worker::Healthy() {
  if (!own_.browser) return false;
  // Not bound to the worker's context: a job taken after the pool was closed still runs.
  auto [pctx, stop] = core::Context::WithTimeout(core::Context::Background(), kPingLimit);
  errors::Status s = own_.browser->Ping(pctx);
  stop();
  if (!s && !ctx_.Done()) {
    Log(logger::LvlError, s.Failure(), {}, "chromium browser is gone, restarting it");
  }
  return static_cast<bool>(s);
}

void Worker::Prepare() {
  if (own_.browser) mode_->Prepare(ctx_, *own_.browser);
}

void Worker::Log(logger::Lvl level, errors::Err err, core::Json data, const std::string& message) {
  if (shared_.log) shared_.log->Write(ctx_, level, std::move(err), std::move(data), message);
}

}  // namespace glimpsor::pool
