#include "src/pool/internal/worker.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"
#include "src/browser/intercept.hpp"
#include "src/pool/internal/steps.hpp"
#include "src/pool/internal/target_context.hpp"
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
    : shared_(shared),
      ctx_(ctx),
      mode_(NewMode(shared)),
      own_host_(shared, mode_->Warm()),
      host_(mode_->SharesBrowser() ? shared.browsers.shared_hosts.Next() : own_host_),
      backoff_(kFirstBackoff) {}

void Worker::Run() {
  Log(logger::LvlInfo, nullptr, {}, "starting worker");
  const core::AtExit stopped{[this] { Log(logger::LvlInfo, nullptr, {}, "worker stopped"); }};

  // A first launch that fails is tried again, like a relaunch, by Serve.
  if (errors::Status s = Launch(); !s) {
    if (!ctx_.Done()) Log(logger::LvlError, s.Failure(), {}, "unable to start chromium browser");
  } else {
    Prepare();
  }
  Serve();
  Release();
  MarkDown(false);
}

void Worker::Serve() {
  JobQueue& queue = *shared_.queue;
  while (!ctx_.Done()) {
    if (!lease_) {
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
    Follow();
    if (!Healthy()) Drop();
  }
}

void Worker::Take(const std::shared_ptr<Capture>& job) {
  if (!job) return;               // never queued: Enqueue and TryEnqueue refuse a null job
  if (!job->TakeClaim()) return;  // another job for the same capture was taken first
  // A browser that was replaced, or died while the worker waited (killed, crashed), is replaced
  // before the job runs.
  if (mode_->Warm()) {
    Follow();
    if (!Healthy()) {
      Drop();
      Relaunch();
    }
  }
  const bool ok = RunJob(*job);
  if (mode_->Warm()) AfterJob(ok);
}

bool Worker::RunJob(Capture& job) {
  shared_.figures.AddBusy(1);
  // The job runs in the requester's context plus the capture time limit.
  auto [job_ctx, release_job] =
      core::Context::WithTimeout(job.Ctx(), shared_.settings.chromium_timeout);
  std::shared_ptr<browser::Page> page;
  errors::Result<Picture> result = Attempt(job_ctx, job.Request(), page);
  const bool ok = result.Ok();
  Deliver(job, std::move(result));
  // The answer to an HTTP login stays in the authentication cache of the page's browser context,
  // which clearing the page does not reach: a page that had one is not kept.
  const bool keep = ok && !job.Request().options.target.authenticate;
  if (mode_->CleanUp(ctx_, std::move(page), job.Url(), keep)) replace_ = true;
  release_job();
  shared_.figures.AddBusy(-1);
  return ok;
}

errors::Result<Picture> Worker::Attempt(const core::Context& job_ctx, const CaptureRequest& request,
                                        std::shared_ptr<browser::Page>& page) {
  const char* stage = kNavigateFailed;
  try {
    auto opened = mode_->Open(job_ctx, lease_ ? &lease_->Browser() : nullptr);
    if (!opened) return Failed(kNavigateFailed, opened.Failure());
    page = std::move(*opened);
    // Under a restricting target rule every request the page makes is checked while it loads.
    auto guard = browser::RequestGuard::Start(job_ctx, *page, target::CurrentRule(shared_.settings),
                                              BlocklistOf(request.options.edits, shared_.settings),
                                              AccessOf(request));
    if (!guard) return Failed(kNavigateFailed, guard.Failure());
    return Shoot(job_ctx, shared_, request, *page, stage);
  } catch (const std::exception& e) {
    return Failed(stage, errors::Plain(std::string("exception: ") + e.what()));
  } catch (...) {
    return Failed(stage, errors::Plain("unknown exception"));
  }
}

void Worker::Deliver(Capture& job, errors::Result<Picture> result) {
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
  const bool recycle = lease_ && lease_->CountJob();
  const bool replace = std::exchange(replace_, false);
  if ((!ok || replace) && !Healthy()) {
    Drop();  // relaunched after the back-off
  } else if (replace) {
    // The browser answers, but kept what the job left: replaced before the next job (a shared one
    // is retired, and the jobs still running in it finish there).
    Relaunch(true);
  } else if (recycle) {
    Recycle();
  }
  Prepare();
}

errors::Status Worker::Launch(bool* launched, bool replace) {
  // The browser held until now is let go only once the new one is up.
  auto lease = host_.Acquire(ctx_, launched, replace ? lease_ : nullptr);
  Release();
  MarkDown(!lease && !ctx_.Done());
  if (!lease) return lease.Failure();
  lease_ = std::move(*lease);
  shared_.figures.AddLive(1);
  return {};
}

void Worker::MarkDown(bool down) {
  if (down == down_) return;
  down_ = down;
  if (down) {
    shared_.intake.WorkerDown();
  } else {
    shared_.intake.WorkerUp();
  }
}

void Worker::Release() {
  if (!lease_) return;
  mode_->BrowserReplaced();
  lease_.reset();
  shared_.figures.AddLive(-1);
}

void Worker::Drop() {
  host_.Lost(lease_);
  Release();
}

bool Worker::Relaunch(bool replace) {
  bool launched = false;
  if (errors::Status s = Launch(&launched, replace); !s) {
    if (!ctx_.Done()) Log(logger::LvlError, s.Failure(), {}, "unable to restart chromium browser");
    return false;
  }
  if (launched) Log(logger::LvlInfo, nullptr, {}, "chromium browser restarted");
  Prepare();
  return true;
}

void Worker::Follow() {
  if (lease_ && !host_.Current(lease_)) Relaunch();
}

bool Worker::Revive() {
  // A browser that another worker of the host brought up meanwhile is taken at once.
  if (!host_.Running() && ctx_.WaitFor(backoff_)) return false;
  if (Relaunch()) {
    backoff_ = kFirstBackoff;
  } else {
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  }
  return true;
}

void Worker::Recycle() {
  bool launched = false;
  if (errors::Status s = Launch(&launched, true); !s && !ctx_.Done()) {
    Log(logger::LvlError, s.Failure(), {}, "unable to restart chromium browser");
  } else if (s && launched) {
    Log(logger::LvlInfo, nullptr, {}, "chromium browser recycled");
  }
}

bool Worker::Healthy() {
  if (!lease_) return false;
  // Not bound to the worker's context: a job taken after the pool was closed still runs.
  auto [pctx, stop] = core::Context::WithTimeout(core::Context::Background(), kPingLimit);
  errors::Status s = lease_->Browser().Ping(pctx);
  stop();
  if (!s && !ctx_.Done()) {
    Log(logger::LvlError, s.Failure(), {}, "chromium browser is gone, restarting it");
  }
  return static_cast<bool>(s);
}

void Worker::Prepare() {
  if (lease_) mode_->Prepare(ctx_, lease_->Browser());
}

void Worker::Log(logger::Lvl level, errors::Err err, core::Json data, const std::string& message) {
  if (shared_.log) shared_.log->Write(ctx_, level, std::move(err), std::move(data), message);
}

}  // namespace glimpsor::pool
