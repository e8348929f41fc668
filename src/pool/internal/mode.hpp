// Capture modes: what a job runs in (GLIMPSOR_CAPTURE_MODE), and what a worker does around it.
//
// Each mode is one small type behind the interface below, in a file of its own:
// browser_mode.cpp (a fresh browser process per job), context_mode.cpp (a fresh browser context of
// the browser two workers share, per job) and page_mode.cpp (the worker's one page, cleared
// between jobs); the two warm modes share warm_mode.hpp. NewMode picks one from the table in
// mode.cpp, one row per config::CaptureMode: adding a mode is a file and a row.
//
// A worker (worker.hpp) owns one mode object and calls it from its own thread only. Around every
// job it calls Open, runs the capture steps in the page Open gave, delivers the job's result and
// then calls CleanUp. While idle it calls Prepare, and before it lets go of its browser (dead,
// replaced, recycled, or replaced by another worker that shares it) BrowserReplaced.
#pragma once

#include <memory>
#include <string>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::pool {

struct Shared;

class Mode {
 public:
  virtual ~Mode() = default;

  // Whether jobs run in the worker's own browser. That browser is then launched with the warm
  // switches, checked before every job, replaced after a failed job when it does not answer, and
  // replaced between jobs after GLIMPSOR_CHROMIUM_RECYCLE jobs. Otherwise the worker only keeps it
  // running.
  virtual bool Warm() const = 0;

  // Whether the worker shares its browser with another worker (SharedHosts, host.hpp) rather than
  // keeping one of its own. Their jobs then run side by side in it, so a worker that needs it
  // replaced has it retired instead: the next jobs run in a new one, while a job still running in
  // the old one finishes there.
  virtual bool SharesBrowser() const { return false; }

  // While the worker is idle: readies what the next job runs in, in the worker's running browser
  // `own`, within `worker_ctx`.
  virtual void Prepare(const core::Context& /*worker_ctx*/, browser::Browser& /*own*/) {}

  // The page a job runs in, made within the job's context `job_ctx` (it also bounds what the
  // page is made in). `own` is the worker's browser, null while it is not running. Reports the
  // mode's phase to the observer. A failure is the cause; the job fails to navigate.
  virtual errors::Result<std::shared_ptr<browser::Page>> Open(const core::Context& job_ctx,
                                                              browser::Browser* own) = 0;

  // Once the job's result was delivered: ends, or keeps for the next job, what the job ran in.
  // `page` is what Open gave (null when it failed), `ok` whether the job delivered an image and
  // left nothing in the page that clearing it misses (an HTTP login it answered).
  // Runs after the job's context may have ended: each step is bound to `worker_ctx` and a limit
  // of its own. True when the job left something behind that only a new browser ends: the
  // worker's browser is then replaced (a shared one retired) before the worker's next job.
  virtual bool CleanUp(const core::Context& worker_ctx, std::shared_ptr<browser::Page> page,
                       const std::string& url, bool ok) = 0;

  // The worker lets go of its browser (which may then end): drops what was prepared in it.
  virtual void BrowserReplaced() {}
};

// The mode of `shared.settings.capture_mode` for one worker of the pool.
std::unique_ptr<Mode> NewMode(Shared& shared);

}  // namespace glimpsor::pool
