// One worker of the pool: the body of a worker thread. It takes jobs from the pool's queue one at
// a time and runs each in what its capture mode (mode.hpp) gives, and it supervises the browser it
// holds (host.hpp): one of its own, or in the context mode the one the pool's workers share. That
// browser is taken when the worker starts, looked at while idle, ended and relaunched with
// back-off when it died, and, in the warm modes,
// replaced after a failed job when it no longer answers, when a job left behind what only a new
// browser ends, and after GLIMPSOR_CHROMIUM_RECYCLE jobs (in total, for a shared one). A shared
// browser that is replaced while other workers run jobs in it is retired: they finish there and
// take the new one before their next job, and it ends when the last of them lets go. A launch
// that fails, at start or later, is tried again after the back-off (1 s doubling to 30 s) for as
// long as the worker runs; until one succeeds the worker holds no browser, takes no job and counts
// as down (Intake::WorkerDown), which, for every worker at once, has the pool refuse jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/context.hpp"
#include "lib/core/json.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/capture.hpp"
#include "src/pool/internal/host.hpp"
#include "src/pool/internal/mode.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

class Worker {
 public:
  // A worker of the pool that `shared` belongs to, running in `ctx` (ended by the pool's Close).
  Worker(Shared& shared, const core::Context& ctx);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Returns when the worker's context ends or the job queue is closed and drained. Logs "starting
  // worker" and "worker stopped".
  void Run();

 private:
  // Serves jobs until the worker's context ends or the queue is closed and drained.
  void Serve();
  // One job taken from the queue, with the supervision of the browser around it.
  void Take(const std::shared_ptr<Capture>& job);
  // Runs one job and delivers its result; true when it delivered an image.
  bool RunJob(Capture& job);
  // The job's steps in the page its mode opens (`page`, kept for the clean-up).
  errors::Result<Picture> Attempt(const core::Context& job_ctx, const CaptureRequest& request,
                                  std::shared_ptr<browser::Page>& page);
  // Logs a failure and delivers the job's one result.
  void Deliver(Capture& job, errors::Result<Picture> result);
  // After a job in a warm mode: replaces or recycles the browser as needed, then prepares.
  void AfterJob(bool ok);

  // Takes the host's browser, launching it when none runs (`launched` tells whether this did), in
  // place of the one held, which is let go once the new one is up (or the launch failed). With
  // `replace`, the one held is retired first: replaced although it still answers.
  errors::Status Launch(bool* launched = nullptr, bool replace = false);
  // Counts the worker down after a failed launch (not one the pool's close abandoned), or up again
  // after a successful one.
  void MarkDown(bool down);
  // Lets go of the browser and of what was prepared in it; it ends if nobody else holds it.
  void Release();
  // The browser is gone or does not answer: ends it (killed, reaped, profile removed) and lets go.
  void Drop();
  // Takes a browser in place of one that is gone (or, with `replace`, of the one held, see
  // Launch); true when it is up.
  bool Relaunch(bool replace = false);
  // Waits out the back-off (unless the host already runs a new browser), then relaunches; false
  // when the worker's context ended meanwhile.
  bool Revive();
  // Replaces the browser between jobs: the new one is up before the old one goes.
  void Recycle();
  // Takes the host's current browser when the one held was replaced meanwhile by another worker.
  void Follow();
  // Whether the browser answers; logs when it is gone.
  bool Healthy();
  // Lets the mode ready the next job while the worker is idle.
  void Prepare();

  void Log(logger::Lvl level, errors::Err err, core::Json data, const std::string& message);

  Shared& shared_;
  const core::Context& ctx_;
  const std::unique_ptr<Mode> mode_;
  BrowserHost own_host_;          // the worker's own browser, unless its mode shares one
  BrowserHost& host_;             // own_host_ or the pool's shared host
  std::shared_ptr<Lease> lease_;  // null while the worker holds no browser
  bool replace_ = false;          // a job left something behind only a new browser ends
  Clock::duration backoff_;       // before the next relaunch of a browser that died
  bool down_ = false;             // the last launch failed: counted down in the figures
};

}  // namespace glimpsor::pool
