// The pool's admission of jobs: whether a job handed to the pool is refused before the queue is
// asked (a null job, a closed pool, no worker up, GLIMPSOR_QUEUE_LIMIT reached), what the queue's
// answer means for the job, and the jobs failed while no worker is left to take them. The queue
// itself (fair between clients, with its line of jobs waiting for room) is fair_queue.hpp; the
// figures it reads and changes are figures.hpp. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "src/pool/capture.hpp"
#include "src/pool/internal/fair_queue.hpp"
#include "src/pool/internal/figures.hpp"
#include "src/pool/pool.hpp"

namespace glimpsor::pool {

class Intake {
 public:
  // `queue` and `figures` must outlive it; `queue_limit` is GLIMPSOR_QUEUE_LIMIT (0: none).
  Intake(JobQueue& queue, LoadFigures& figures, std::int64_t queue_limit)
      : queue_(queue), figures_(figures), queue_limit_(queue_limit) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // The refusal of `c` before the queue is asked: a null job or a closed pool (Closed), no worker
  // left (NoWorker), or the queue limit reached (QueueLimit); nothing when the queue may be asked.
  std::optional<Admission> Refused(const std::shared_ptr<Capture>& c) const;
  // What a send to the queue that answered `st` means for the job; a job queued is told to the
  // observer (and failed at once when no worker is left to take it).
  Admission Admitted(FairQueue::Status st);

  // A worker's launch failed, and it holds no browser until a later one succeeds; the last one
  // fails every queued job, and jobs are refused until a worker is up again.
  void WorkerDown();
  // A worker that was down has a browser again.
  void WorkerUp();

 private:
  // Delivers "no capture worker is running" to every queued job, and refuses the jobs in line.
  void FailQueued();

  JobQueue& queue_;
  LoadFigures& figures_;
  const std::int64_t queue_limit_;
};

}  // namespace glimpsor::pool
