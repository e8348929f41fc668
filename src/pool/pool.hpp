// The capture pool: a fixed set of worker threads that turn page addresses into PNG images.
//
// A requester wraps an address in a Capture (NewCapture) and hands it to the pool (Get). A worker
// takes it, launches a fresh browser for it bound to the requester's context plus the capture time
// limit, sets the viewport, loads the page, waits for its body, waits for the page's "rendered"
// flag when it is a graph, dashboard or worksheet page, screenshots the content element and
// delivers exactly one value: the PNG on Results() or an error on Errors(). Then it closes both
// queues. Deliveries never wait: each queue has room for far more than the one value.
//
// Waiting without blocking a thread: the queues are core::Chan, so an asynchronous requester
// registers Watch() on both queues and OnDone() on its context before Get, then alternates TryRecv
// on both queues with waiting for its wake-up. A queue closed without a value is not a delivery.
//
// Each worker keeps a browser of its own running while it lives (the executable of
// GLIMPSOR_CHROMIUM_PATH), launched with a 20 s limit. If that first launch fails the worker stops
// for good. Afterwards the worker supervises it: a browser that exits, is killed or stops answering
// is reaped and relaunched with back-off (1 s doubling to 30 s). GLIMPSOR_CAPTURE_MODE decides
// what a job runs in: "browser" a fresh browser process of its own (the worker's browser is not
// used); "context" a fresh isolated browser context of the worker's browser, prepared while the
// worker is idle and disposed after the job; "page" one page of the worker's browser, reused and
// cleared between jobs, replaced after a failed job or when it cannot be cleared. Disposing of a
// job's context ends its renderer, also one whose page never yields; when it cannot be disposed
// of, the worker's browser is replaced before the next job. In the last two modes the worker's
// browser is replaced, between jobs, after GLIMPSOR_CHROMIUM_RECYCLE jobs.
//
// Whatever the mode, a page's dialogs are dismissed at once, the windows it opened are closed by
// the time the worker takes its next job, and the image is cut at GLIMPSOR_MAX_CAPTURE_HEIGHT by
// GLIMPSOR_MAX_CAPTURE_WIDTH CSS pixels.
//
// While the target rule (src/target) restricts anything, every browser the pool launches connects
// only through the pool's filtering proxy (target::Proxy), which judges each connection afresh;
// each job's requests are also held to the rule by the request guard.
//
// Requesters never have to block: TryGet queues or refuses at once, and WatchRoom tells an
// asynchronous requester when a queue that was full may have room again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "lib/core/workers.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::browser {
struct LaunchOptions;
}
namespace glimpsor::target {
class Proxy;
}

namespace glimpsor::pool {

inline constexpr std::size_t PoolChanLen = 2048;  // capacity of the pool's job queue
inline constexpr std::size_t ErrChanLen = 256;    // capacity of a job's error queue
inline constexpr std::size_t ResChanLen = 256;    // capacity of a job's result queue

// What a page must report before it is captured, and what is captured.
struct Probe {
  std::string expression;  // evaluated until it returns true; empty: no probe
  std::string selector;    // the element captured
};

// The probe for a page address: the first of "graph", "dashboard", "worksheet" found anywhere in
// it (case-sensitive) selects that application's flag and ".page-content"; otherwise no probe and
// "body".
Probe ChooseProbe(std::string_view url);

// One capture job, shared by its requester and the worker that takes it.
class Capture {
 public:
  Capture(core::Context ctx, std::string url);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The receiving side of the queues; nullptr once the job is closed.
  std::shared_ptr<core::Chan<errors::Err>> Errors() const;
  std::shared_ptr<core::Chan<std::string>> Results() const;
  // Closes the error queue and makes it absent, then the same for the result queue. Values already
  // delivered stay readable through the queues the requester holds. Idempotent.
  void Close();

  const std::string& Url() const { return url_; }
  const core::Context& Ctx() const { return ctx_; }

 private:
  friend class Pool;
  mutable std::shared_mutex mu_;
  const std::string url_;
  const core::Context ctx_;  // the requester's
  std::shared_ptr<core::Chan<errors::Err>> errs_;
  std::shared_ptr<core::Chan<std::string>> res_;
};

// A job for `url` in the requester's context `ctx`, with an error queue of ErrChanLen and a result
// queue of ResChanLen.
std::shared_ptr<Capture> NewCapture(core::Context ctx, std::string url);

// What TryGet did with a job.
enum class Admission {
  Queued,      // the job is on the queue
  Full,        // the queue has no room; WatchRoom tells when to try again
  QueueLimit,  // GLIMPSOR_QUEUE_LIMIT jobs are already waiting: refused
  NoWorker,    // every worker has stopped for good: nothing will ever take the job
  Closed,      // the pool is closed
};

// The pool's load, each figure read on its own (they need not add up at one instant).
struct Load {
  std::size_t queued = 0;    // jobs waiting in the queue
  std::size_t busy = 0;      // workers running a job
  std::size_t live = 0;      // workers whose browser is up (ready for a job)
  std::size_t browsers = 0;  // Chromium processes the pool has running (worker and job browsers)
  std::size_t limit = 0;     // jobs that may wait: GLIMPSOR_QUEUE_LIMIT, else the queue capacity
  bool closed = false;
  bool no_worker = false;  // every worker has stopped for good
};

// Receives the pool's figures; set before the workers start (see New). Calls come from worker
// threads and must not block.
class Observer {
 public:
  virtual ~Observer() = default;
  // After every change of the figures.
  virtual void LoadChanged(const Load& load) = 0;
  // The duration of one capture phase: "launch" (a job's browser), "context" (a job's browser
  // context and page), "navigate", "render" (the wait for the page's flag), "screenshot".
  virtual void Phase(std::string_view phase, std::chrono::nanoseconds d) = 0;
  // A connection one of the pool's browsers tried was refused by the target rule.
  virtual void ConnectionRefused() {}
};

class Pool {
 public:
  ~Pool();  // Close(), then waits for the workers (a running job finishes first)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job. Waits while the queue is full, until there is room, the pool is closed or the
  // job's context ends. True when the job was queued; false (at once) for a closed pool.
  bool Get(const std::shared_ptr<Capture>& c);

  // Queues the job or refuses it, never waiting. With NoWorker, QueueLimit and Closed the job is
  // not queued; a job queued just as the last worker stopped gets "no capture worker is running"
  // on its error queue.
  Admission TryGet(const std::shared_ptr<Capture>& c);

  // Calls `w` whenever a job left the queue, the pool closed or its last worker stopped, so a
  // requester that saw Full can try again. `w` must only signal (it runs on a worker's thread with
  // the pool's watcher lock held). After UnwatchRoom returns, `w` is not running and will not run.
  std::uint64_t WatchRoom(std::function<void()> w);
  void UnwatchRoom(std::uint64_t id);

  Load GetLoad() const;

  // Body of one worker thread; returns when `ctx` ends or the job queue is closed and drained, or
  // at once when the worker's browser cannot start.
  void Worker(const core::Context& ctx);

  // Stops every worker and closes the job queue. Does not wait: a worker that is running a job
  // finishes it (it runs in the requester's context), then stops. Jobs still queued may be left
  // unprocessed. Idempotent.
  void Close();

  // Waits until every worker has stopped, or `ctx` ends; true when they all have.
  bool Wait(const core::Context& ctx);

 private:
  friend std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                                   std::shared_ptr<Observer> observer);
  struct Own;
  Pool(config::Settings settings, std::shared_ptr<logger::Logger> log,
       std::shared_ptr<Observer> observer);
  // Runs one job and delivers its one value; true when it succeeded.
  bool Run(const core::Context& worker_ctx, const std::shared_ptr<Capture>& c, Own& own);
  // The options of a browser the pool launches (`warm`: a worker's browser in a warm mode); sets
  // `proxied` when the target rule restricts anything, and the browser then connects only through
  // the pool's target proxy. Fails when that proxy cannot start.
  errors::Err LaunchOptionsFor(std::string executable, bool warm, browser::LaunchOptions& options,
                               bool& proxied);
  void CloseProxy();
  std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> Queue() const;
  bool NoWorker() const;
  // A worker stopped for good; the last one fails every queued job.
  void WorkerGone();
  void FailQueued();
  void NotifyRoom();
  void Changed();

  mutable std::shared_mutex mu_;
  const config::Settings settings_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<Observer> observer_;
  std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> ch_;
  core::WorkerGroup workers_;
  std::atomic<std::size_t> started_{0};  // workers started
  std::atomic<std::size_t> gone_{0};     // workers stopped for good (not by Close)
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> browsers_{0};
  std::atomic<bool> closed_{false};
  std::mutex room_mu_;
  std::map<std::uint64_t, std::function<void()>> room_;
  std::uint64_t next_room_ = 1;
  // Every browser of the pool connects through it while the target rule restricts anything;
  // started by the first launch that needs it, closed once the workers have stopped.
  std::mutex proxy_mu_;
  std::unique_ptr<target::Proxy> proxy_;
};

// Creates the job queue (PoolChanLen) and starts GLIMPSOR_WORKERS workers, without waiting for
// their browsers; the capture mode and every other pool setting come from `settings`. `log` may
// be null (nothing is logged), and so may `observer`. First removes the profile directories an
// earlier, killed instance of the service left behind.
std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<Observer> observer = nullptr);

}  // namespace glimpsor::pool
