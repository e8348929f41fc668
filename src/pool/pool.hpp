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
// Each worker also keeps a browser of its own running while it lives (the executable of
// GLIMPSOR_CHROMIUM_PATH); jobs do not use it.
#pragma once

#include <condition_variable>
#include <cstddef>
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
#include "src/errors/error.hpp"
#include "src/logger/logger.hpp"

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

class Pool {
 public:
  ~Pool();  // Close(), then waits for the workers (a running job finishes first)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job. Waits while the queue is full, until there is room, the pool is closed or the
  // job's context ends. True when the job was queued; false (at once) for a closed pool.
  bool Get(const std::shared_ptr<Capture>& c);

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
  friend std::shared_ptr<Pool> New(std::shared_ptr<logger::Logger> log);
  explicit Pool(std::shared_ptr<logger::Logger> log);
  // Runs one job and delivers its one value.
  void Run(const core::Context& worker_ctx, const std::shared_ptr<Capture>& c);

  mutable std::shared_mutex mu_;
  const std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> ch_;
  core::WorkerGroup workers_;
};

// Creates the job queue (PoolChanLen) and starts config::Workers() workers, without waiting for
// their browsers. `log` may be null (nothing is logged).
std::shared_ptr<Pool> New(std::shared_ptr<logger::Logger> log);

}  // namespace glimpsor::pool
