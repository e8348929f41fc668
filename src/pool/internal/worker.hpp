// One worker of the pool: the body of a worker thread. It takes jobs from the pool's queue one at
// a time and runs each in what its capture mode (mode.hpp) gives, and it supervises a browser of
// its own: launched when the worker starts (the worker stops for good when that fails), looked at
// while idle, reaped and relaunched with back-off when it died, and, in the warm modes, replaced
// after a failed job when it no longer answers, when a job left behind what only a new browser
// ends, and after GLIMPSOR_CHROMIUM_RECYCLE jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/context.hpp"
#include "lib/core/json.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/capture.hpp"
#include "src/pool/internal/launcher.hpp"
#include "src/pool/internal/mode.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

class Worker {
 public:
  // A worker of the pool that `shared` belongs to, running in `ctx` (ended by the pool's Close).
  Worker(Shared& shared, const core::Context& ctx);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Returns when the worker's context ends or the job queue is closed and drained, or at once when
  // the worker's browser cannot start. Logs "starting worker" and "worker stopped".
  void Run();

 private:
  // Serves jobs until the worker's context ends or the queue is closed and drained.
  void Serve();
  // One job taken from the queue, with the supervision of the browser around it.
  void Take(const std::shared_ptr<Capture>& job);
  // Runs one job and delivers its result; true when it delivered an image.
  bool RunJob(Capture& job);
  // The job's steps in the page its mode opens (`page`, kept for the clean-up).
  errors::Result<std::string> Attempt(const core::Context& job_ctx, const CaptureRequest& request,
                                      std::shared_ptr<browser::Page>& page);
  // Logs a failure and delivers the job's one result.
  void Deliver(Capture& job, errors::Result<std::string> result);
  // After a job in a warm mode: replaces or recycles the browser as needed, then prepares.
  void AfterJob(bool ok);

  // Launches the worker's browser.
  errors::Status Launch();
  // Ends the worker's browser (killed, reaped, profile removed) and what was prepared in it.
  void Drop();
  // Launches a replacement for a browser that is gone; true when it is up.
  bool Relaunch();
  // Waits out the back-off, then relaunches; false when the worker's context ended meanwhile.
  bool Revive();
  // Replaces the browser between jobs: the new one is up before the old one goes.
  void Recycle();
  // Whether the browser answers; logs when it is gone.
  bool Healthy();
  // Lets the mode ready the next job while the worker is idle.
  void Prepare();

  void Log(logger::Lvl level, errors::Err err, core::Json data, const std::string& message);

  Shared& shared_;
  const core::Context& ctx_;
  const std::unique_ptr<Mode> mode_;
  OwnBrowser own_;           // null browser while it is down
  std::int64_t jobs_ = 0;    // jobs run since the browser was launched
  bool replace_ = false;     // a job left something behind only a new browser ends
  Clock::duration backoff_;  // before the next relaunch of a browser that died
};

}  // namespace glimpsor::pool
