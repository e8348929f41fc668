// The figures of the pool's load (pool.hpp's Load): workers started, down, busy and live,
// browsers running, whether the pool is closed, and the job queue's own counts. Each change goes
// through one call that changes the figure and then tells the observer the figures as they are
// (LoadChanged), so no figure changes unseen. Safe from any thread, without a lock; the figures
// are read one by one and need not add up at one instant.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/pool/internal/fair_queue.hpp"
#include "src/pool/pool.hpp"

namespace glimpsor::pool {

using JobQueue = FairQueue;

class LoadFigures {
 public:
  // `queue_limit` is GLIMPSOR_QUEUE_LIMIT (0: the queue's capacity). `observer` may be null; it
  // and `queue` must outlive the figures.
  LoadFigures(const JobQueue& queue, std::int64_t queue_limit, Observer* observer)
      : queue_(queue), queue_limit_(queue_limit), observer_(observer) {}
  LoadFigures(const LoadFigures&) = delete;
  LoadFigures& operator=(const LoadFigures&) = delete;

  Load Get() const;
  // Tells the observer the figures now.
  void Changed() const;

  // Each adds `delta` (1 or -1) to its figure and tells the observer.
  void AddBusy(int delta) { Change(busy_, delta); }          // workers running a job
  void AddLive(int delta) { Change(live_, delta); }          // workers whose browser is up
  void AddBrowsers(int delta) { Change(browsers_, delta); }  // browsers (PoolBrowser counts)
  void AddDown(int delta) { Change(down_, delta); }          // workers whose last launch failed

  // How many workers run; set once, before they start (not told to the observer).
  void SetStarted(std::size_t n) { started_ = n; }
  // The pool is closed from now on (not told to the observer).
  void Close() { closed_ = true; }

  bool Closed() const { return closed_; }
  std::size_t Live() const { return live_; }
  // No worker that started has a browser: the last launch of each failed.
  bool NoWorker() const;

 private:
  void Change(std::atomic<std::size_t>& figure, int delta);

  const JobQueue& queue_;
  const std::int64_t queue_limit_;
  Observer* const observer_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> down_{0};
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> browsers_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace glimpsor::pool
