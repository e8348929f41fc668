// Where a worker's own browser comes from. A host keeps at most one browser that it hands out and
// gives it to the workers that use it, each holding a lease on it: a worker's own host serves that
// worker alone (the browser and page modes); in the context mode every GLIMPSOR_CHROMIUM_SHARE
// workers (two by default) share the browser of one host (SharedHosts), and their jobs run side
// by side in isolated browser contexts of it.
//
// Why two by default: a browser runs every DevTools command, and much of each capture (opening and
// closing the page, encoding the PNG), on its one main thread, about 100 ms of it per capture of a
// full-size page. One browser for four busy workers keeps that thread busy most of the time, and
// every command of every job waits behind the others': measured with 4 workers, about half the
// throughput of a browser per worker on a full-size page and 0.8x on a page that waits for its
// flag. One browser for two keeps about 0.8x and 0.9x, and each browser fewer saves its own
// processes (browser, GPU, network and storage services, two zygotes, the start page): about 120
// to 140 MiB of PSS.
//
// A browser ends when the last lease on it is let go, or at once when a holder finds it gone. One
// launch runs at a time: a worker that asks while one is under way waits for it and takes the
// browser it brought up, so a browser that died is replaced once, however many workers saw it go.
// A launch that failed is not shared: the next worker that asks tries again. Safe to use from
// several worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"
#include "src/pool/internal/launcher.hpp"
#include "src/pool/internal/pool_browser.hpp"

namespace glimpsor::pool {

struct Shared;

// One browser a host launched, shared by the workers that hold it; it ends with the lease.
class Lease {
 public:
  Lease(Shared& shared, OwnBrowser own);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  browser::Browser& Browser() const { return browser_.Browser(); }
  // Ends the browser now (killed, reaped, profile removed): whatever still runs in it fails.
  // Idempotent, from any thread.
  void End() { browser_.End(); }
  // Counts a job run in this browser; true for the one that reaches GLIMPSOR_CHROMIUM_RECYCLE
  // (when that is positive): its worker has the browser replaced.
  bool CountJob();

 private:
  const std::int64_t recycle_;  // GLIMPSOR_CHROMIUM_RECYCLE
  PoolBrowser browser_;
  std::atomic<std::int64_t> jobs_{0};
};

class BrowserHost {
 public:
  // `warm`: its browsers are launched with the warm modes' switches. `shared` must outlive it.
  BrowserHost(Shared& shared, bool warm) : shared_(shared), warm_(warm) {}
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // The browser the host hands out, launched (within kLaunchLimit) when there is none; `launched`
  // tells whether this call launched it. Waits for a launch under way. Abandoned when `abort`
  // ends. When `retire` is the browser handed out, it is no longer handed out, and a new one is
  // launched in its place, while those who still hold it finish what they run in it.
  errors::Result<std::shared_ptr<Lease>> Acquire(const core::Context& abort,
                                                 bool* launched = nullptr,
                                                 const std::shared_ptr<Lease>& retire = nullptr);
  // Whether `lease` is the browser the host hands out now.
  bool Current(const std::shared_ptr<Lease>& lease);
  // Whether the host has a browser to hand out now.
  bool Running();
  // `lease`'s browser is gone or does not answer: it is ended at once and no longer handed out.
  void Lost(const std::shared_ptr<Lease>& lease);

 private:
  // The browser handed out now, if any (taken under the lock, dropped by the caller outside it).
  std::shared_ptr<Lease> Handed();
  // Stops handing out `lease`'s browser. Called with the lock held.
  void Withdraw(const std::shared_ptr<Lease>& lease);
  // Waits while another caller launches; false when `abort` ended first.
  bool AwaitLaunch(const core::Context& abort, std::unique_lock<std::mutex>& lock);

  Shared& shared_;
  const bool warm_;
  std::mutex mu_;
  std::condition_variable launch_done_;
  bool launching_ = false;
  // Not owning: the browser ends once no worker holds it, also when none asks for it again.
  std::weak_ptr<Lease> current_;
};

// The hosts of the browsers the context mode's workers share, made as workers ask for them.
class SharedHosts {
 public:
  // `per_browser` workers share one browser: GLIMPSOR_CHROMIUM_SHARE.
  SharedHosts(Shared& shared, config::AtLeast<std::int64_t, 1> per_browser)
      : shared_(shared), per_browser_(static_cast<std::size_t>(std::int64_t{per_browser})) {}
  SharedHosts(const SharedHosts&) = delete;
  SharedHosts& operator=(const SharedHosts&) = delete;

  // The host of the worker that asks: the first `per_browser` workers to ask share the first
  // host, the next ones the second, and so on. The host lives as long as this object.
  BrowserHost& Next();

 private:
  Shared& shared_;
  const std::size_t per_browser_;
  std::mutex mu_;
  std::vector<std::unique_ptr<BrowserHost>> hosts_;
  std::size_t asked_ = 0;
};

}  // namespace glimpsor::pool
