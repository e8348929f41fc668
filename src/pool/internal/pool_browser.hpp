// One browser of the pool, whatever it serves (a worker's own, one the context mode's workers
// share, a browser-mode job's, a standby one): the one type that owns a running browser, counts
// it in the pool's `browsers` figure from the moment it is made until it ends, and ends it once.
// Ending it kills and reaps the browser, removes its profile, ends the context it was launched in
// (when it has one of its own), uncounts it and tells the observer, all exactly once, from any
// thread; destroying it ends it.
#pragma once

#include <mutex>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/pool/internal/figures.hpp"
#include "src/pool/internal/launcher.hpp"

namespace glimpsor::pool {

class PoolBrowser {
 public:
  // Takes `own` (its browser not null) and counts it in `figures`, which must outlive it.
  PoolBrowser(LoadFigures& figures, OwnBrowser own);
  ~PoolBrowser();  // End()
  PoolBrowser(const PoolBrowser&) = delete;
  PoolBrowser& operator=(const PoolBrowser&) = delete;

  browser::Browser& Browser() const { return *own_.browser; }
  // Ends the browser's own context (which kills it: whatever runs in it fails at once) without
  // waiting for it and without uncounting it; End still follows. Callable from any thread, also
  // one that must not block; does nothing for a browser launched in a context it does not own.
  const core::CancelFunc& Release() const { return own_.release; }
  // Ends the browser now and uncounts it. Idempotent, from any thread.
  void End();

 private:
  LoadFigures& figures_;
  const OwnBrowser own_;
  std::once_flag ended_;
};

}  // namespace glimpsor::pool
