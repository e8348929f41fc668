// Standby browsers of the browser mode: fresh browsers launched ahead of the jobs, so that a job
// does not wait for a Chromium start. Each is launched as a job's own browser would be (the options
// of Launcher::FreshOptions: the same executable, switches and target proxy, a fresh profile),
// connected and on its start page, and is given to one job at most, never back: the job's mode
// ends it after that job.
//
// One keeper thread (Keep, run by the pool's worker group in the pool's context) keeps
// GLIMPSOR_CHROMIUM_STANDBY browsers ready while at least one worker's browser is up. It launches
// a replacement as soon as a job takes one, replaces one that died or that waited longer than
// kMaxAge, and after a failed launch waits kFirstBackoff, doubling to kMaxBackoff, before the next.
// A launch must be up within kLaunchLimit and is abandoned when the pool's context ends. While no
// worker's browser is up (at start, or while every worker's launches fail) it launches none, and
// those already waiting stay for the jobs to come. When that context ends, the keeper ends every
// browser still waiting (killed, reaped, profile removed) and returns. Each browser it has up is a
// PoolBrowser, counted in the pool's `browsers` figure until it ends: a job that takes one takes
// it with its count.
//
// A standby browser lives in a context of its own, not the pool's, so that a job that took one
// finishes even after the pool's Close, like a job whose browser was launched in its own context.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/internal/pool_browser.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

class Standby {
 public:
  // A standby browser is replaced once it has waited this long.
  static constexpr auto kMaxAge = std::chrono::minutes(5);
  static constexpr auto kFirstBackoff = std::chrono::seconds(1);
  static constexpr auto kMaxBackoff = std::chrono::seconds(30);

  // Keeps `count` browsers ready for the pool that `shared` belongs to (once Keep runs).
  Standby(Shared& shared, std::size_t count);
  ~Standby();  // ends what still waits (Keep has normally ended it all before)
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // The keeper thread's body: returns when `pool_ctx` ends, having ended every browser still
  // waiting.
  void Keep(const core::Context& pool_ctx);

  // The oldest ready browser for a job, or nothing: none is ready, or the one taken failed its
  // check (it has ended, is older than kMaxAge, or its start page does not answer within kTakePing
  // and `job_ctx`), and was ended. The job then launches its own. Wakes the keeper, which launches
  // the replacement at once. The browser is the caller's from then on. Thread-safe; never waits
  // for a launch.
  std::unique_ptr<PoolBrowser> Take(const core::Context& job_ctx);

 private:
  // How long a browser's start page may take to answer: when a job takes it, and when the keeper
  // looks at the waiting ones (every kCheck).
  static constexpr auto kTakePing = std::chrono::seconds(1);
  static constexpr auto kCheckPing = std::chrono::seconds(5);
  static constexpr auto kCheck = std::chrono::seconds(1);
  // How often the keeper looks again while no worker's browser is up yet.
  static constexpr auto kStartPoll = std::chrono::milliseconds(100);

  struct Ready {
    std::unique_ptr<PoolBrowser> browser;
    Clock::time_point since;  // when it came up
  };

  // How many browsers wait; whether that is fewer than wanted.
  std::size_t Waiting();
  bool Short();
  // A launch is wanted and allowed now (a worker is up, the back-off is over).
  bool Due();
  // Launches one browser and adds it to the ready ones; backs off when that fails.
  void Launch(const core::Context& pool_ctx);
  // Waits for a job to take a browser, or until the next thing to do; true when a job woke it.
  bool Idle(const core::Context& pool_ctx);
  // Looks at each waiting browser once, ending those that are unfit.
  void Check(const core::Context& pool_ctx);
  // Success when `r` may be given to a job: not ended, not too old, its start page answering
  // within `limit` and `ctx`; otherwise why not.
  errors::Status Fit(const core::Context& ctx, Ready& r, Clock::duration limit);

  std::optional<Ready> Pop();
  // Adds `r` to the ready ones, ending the oldest if that makes one more than wanted.
  void Push(Ready r);
  // Ends every browser still waiting.
  void EndAll();
  void Log(logger::Lvl level, errors::Err err, const std::string& message);

  Shared& shared_;
  const std::size_t count_;
  core::Chan<char> wake_{1};  // a job took a browser

  std::mutex mu_;
  std::deque<Ready> ready_;  // oldest first

  // The keeper's thread only.
  Clock::duration backoff_ = kFirstBackoff;
  Clock::time_point retry_at_;    // no launch before
  Clock::time_point next_check_;  // the next look at the waiting browsers
};

}  // namespace glimpsor::pool
