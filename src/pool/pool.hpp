// The capture pool: a fixed set of worker threads that turn capture requests (request.hpp: a page
// address and the options of the picture) into images.
//
// A requester wraps a request in a Capture (capture.hpp) and hands it to the pool (TryEnqueue;
// Admit, which may wait in line for room without blocking; or Enqueue, which may block for it). A
// worker takes it and runs it in the requester's context plus the capture time limit: it opens the
// page the job runs in (how depends on the capture mode, below), sets the viewport (the request's
// size and scale, else GLIMPSOR_CHROMIUM_WIDTH by GLIMPSOR_CHROMIUM_HEIGHT at scale 1) and the
// media it asks for, loads the page, waits for its body, waits for the page's "rendered" flag when
// it is a graph, dashboard or worksheet page, then for the element and the delay the request asks
// for, screenshots the element it names (else the content element) or the whole document, in its
// format, and delivers the job's one result: the image or the error. A failure is logged with the
// page's address and delivered as a Server error whose message names the step that failed
// (internal/steps.hpp). A request without options is captured exactly as a bare page address always
// was, and no job sees the emulation of an earlier one.
//
// Each worker keeps a browser running while it lives (the executable of GLIMPSOR_CHROMIUM_PATH),
// launched with a 20 s limit: one of its own, except in the "context" mode, where every
// GLIMPSOR_CHROMIUM_SHARE workers (two by default) share one. The worker supervises it: a browser
// that exits, is killed or stops answering is reaped and relaunched with back-off (1 s doubling to
// 30 s), once for the workers that share it; the jobs still running in it fail. A launch that
// fails, the first one or a later one, is tried again the same way for as long as the pool runs:
// the worker takes no job and does not count as live meanwhile, and serves as soon as a launch
// succeeds. While every worker is in that state, jobs are refused (NoWorker). GLIMPSOR_CAPTURE_MODE
// decides what a job runs in: "browser" a fresh browser process of its own (the worker's browser is
// not used); "context" a fresh isolated browser context of the worker's browser, prepared while the
// worker is idle and disposed after the job; "page" one page of the worker's browser, reused and
// cleared between jobs, replaced after a failed job or when it cannot be cleared. Disposing of a
// job's context ends its renderer, also one whose page never yields; when it cannot be disposed of,
// the worker's browser is replaced before the worker's next job (a shared one is retired: the other
// worker's job still running in it finishes there, and each job that starts later runs in the new
// one). In the last two modes the worker's browser is replaced, between jobs, after
// GLIMPSOR_CHROMIUM_RECYCLE jobs, counting the jobs of all the workers that share one. (The
// workers, their browsers and the modes are private to the pool: src/pool/internal/worker.hpp,
// host.hpp and mode.hpp.)
//
// In the browser mode the pool keeps GLIMPSOR_CHROMIUM_STANDBY fresh browsers launched ahead of the
// jobs (at most one per worker; src/pool/internal/standby.hpp), so that a job does not wait for a
// Chromium start: a job takes one that is ready and answers, it is never given to another job,
// and a replacement is launched at once, off every job's path; when none is ready the job
// launches its own. They are ended by Close.
//
// Whatever the mode, a page's dialogs are dismissed at once, the windows it opened are closed by
// the time the worker takes its next job, and the region captured is cut at
// GLIMPSOR_MAX_CAPTURE_HEIGHT by GLIMPSOR_MAX_CAPTURE_WIDTH CSS pixels (the image has the
// request's scale times as many pixels each way).
//
// While the target rule (src/target) restricts anything, every browser the pool launches connects
// only through the pool's filtering proxy (target::Proxy), which judges each connection afresh;
// each job's requests are also held to the rule by the request guard.
//
// Jobs wait in a queue that is fair between clients (Capture::Client()): a free worker takes the
// oldest job of the next client in turn, so a client's job waits for at most one job of each other
// client with jobs waiting, not for everything queued before it.
//
// Requesters never have to block: TryEnqueue queues or refuses at once; Admit queues, refuses or
// lines the job up while the queue is full, and tells the requester once what became of it, each
// place freed going to the first job in line and to no other; and the job's result reaches the
// handler the requester registered on the job (capture.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/core/context.hpp"
#include "lib/core/workers.hpp"
#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/capture.hpp"

namespace glimpsor::pool {

inline constexpr std::size_t PoolChanLen = 2048;  // capacity of the pool's job queue

// What the pool did with a job handed to TryEnqueue or Admit.
enum class Admission {
  Queued,       // the job is on the queue
  Full,         // TryEnqueue only: the queue has no room (Admit waits in line for it)
  QueueLimit,   // GLIMPSOR_QUEUE_LIMIT jobs are already waiting: refused
  ClientLimit,  // GLIMPSOR_CLIENT_QUEUE_LIMIT jobs of the job's client are already waiting: refused
  NoWorker,     // no worker has a browser: the last launch of each failed (each tries again)
  Closed,       // the pool is closed
  Ended,        // Admit only: the job's context ended while it waited in line
};

// The pool's load, each figure read on its own (they need not add up at one instant).
struct Load {
  std::size_t queued = 0;    // jobs waiting in the queue
  std::size_t clients = 0;   // clients with jobs waiting
  std::size_t busy = 0;      // workers running a job
  std::size_t live = 0;      // workers whose browser is up (ready for a job)
  std::size_t browsers = 0;  // browsers the pool has running (worker, shared, job and standby)
  std::size_t limit = 0;     // jobs that may wait: GLIMPSOR_QUEUE_LIMIT, else the queue capacity
  bool closed = false;
  bool no_worker = false;  // no worker has a browser: the last launch of each failed
};

// Receives the pool's figures; set before the workers start (see New). Calls come from worker
// threads and must not block.
class Observer {
 public:
  virtual ~Observer() = default;
  // After every change of the figures.
  virtual void LoadChanged(const Load& load) = 0;
  // The duration of one capture phase: "launch" (a job's browser), "context" (a job's browser
  // context and page), "navigate", "render" (the waits for the page's flag and for what the
  // request waits for: its element, its delay), "screenshot", or "print" for a document.
  virtual void Phase(std::string_view phase, std::chrono::nanoseconds d) = 0;
  // A connection one of the pool's browsers tried was refused by the target rule.
  virtual void ConnectionRefused() {}
};

struct Shared;  // what the pool and its workers share (src/pool/internal/shared.hpp)

class Pool {
 public:
  ~Pool();  // Close(), then waits for the workers (a running job finishes first)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job. Waits while the queue is full or GLIMPSOR_CLIENT_QUEUE_LIMIT jobs of the job's
  // client are waiting, until there is room, the pool is closed or the job's context ends. True
  // when the job was queued; false (at once) for a closed pool.
  bool Enqueue(const std::shared_ptr<Capture>& c);

  // Queues the job or refuses it, never waiting. With NoWorker, QueueLimit, ClientLimit and Closed
  // the job is not queued (ClientLimit comes before Full: waiting for room would not help); a job
  // queued just as the last worker's launch failed is delivered "no capture worker is running".
  Admission TryEnqueue(const std::shared_ptr<Capture>& c);

  // Queues the job or refuses it like TryEnqueue, except that a job that finds the queue full
  // waits in line, without blocking, for a place: each job a worker takes hands its place to the
  // first job in line, in the order they came, and to no other. `done` is called exactly once:
  // Queued, a refusal (NoWorker, QueueLimit, ClientLimit; Closed also when the pool closes while
  // the job waits), or Ended when the job's context ends first (the job leaves the line at once).
  // It is called here when that is decided at once, else on the thread that decides it (a
  // worker's, the one closing the pool or the one ending the context), with none of the pool's
  // locks held; it must not block.
  void Admit(const std::shared_ptr<Capture>& c, std::function<void(Admission)> done);

  Load GetLoad() const;

  // Stops every worker and closes the job queue. Does not wait: a worker that is running a job
  // finishes it (it runs in the requester's context), then stops; the standby browsers are ended
  // meanwhile. Jobs still queued may be left unprocessed. Idempotent.
  void Close();

  // Waits until every worker (and the standby keeper) has stopped, or `ctx` ends; true when they
  // all have.
  bool Wait(const core::Context& ctx);

 private:
  friend std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                                   std::shared_ptr<Observer> observer);
  explicit Pool(std::unique_ptr<Shared> shared);

  const std::unique_ptr<Shared> shared_;
  core::WorkerGroup workers_;  // declared last: its threads use shared_
};

// Creates the job queue (PoolChanLen jobs, GLIMPSOR_CLIENT_QUEUE_LIMIT per client) and starts
// GLIMPSOR_WORKERS workers, without waiting for their browsers; the capture mode and every other
// pool setting come from `settings`. `log` may be null (nothing is logged), and so may `observer`.
// First removes the profile directories an earlier, killed instance of the service left behind.
std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<Observer> observer = nullptr);

}  // namespace glimpsor::pool
