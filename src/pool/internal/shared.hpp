// What a pool and its workers share: the settings, log and observer, the job queue (fair between
// clients, with its line of jobs waiting for room: fair_queue.hpp), the figures of the load, the
// launcher of the pool's browsers, the hosts of the browsers the context mode's workers share and
// the browser mode's standby browsers. The Pool owns it; its workers and the standby keeper use it
// from their threads until the pool has joined them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/capture.hpp"
#include "src/pool/internal/fair_queue.hpp"
#include "src/pool/internal/host.hpp"
#include "src/pool/internal/launcher.hpp"
#include "src/pool/pool.hpp"

namespace glimpsor::pool {

class Standby;

using Clock = std::chrono::steady_clock;
using JobQueue = FairQueue;

struct Shared {
  Shared(config::Settings settings, std::shared_ptr<logger::Logger> log,
         std::shared_ptr<Observer> observer);
  ~Shared();

  const config::Settings settings;
  const std::shared_ptr<logger::Logger> log;  // may be null: nothing is logged
  const std::shared_ptr<Observer> observer;   // may be null
  // PoolChanLen jobs in all, GLIMPSOR_CLIENT_QUEUE_LIMIT per client.
  const std::shared_ptr<JobQueue> queue;
  Launcher launcher;  // declared after what its proxy's callback uses
  // The browser mode's standby browsers (standby.hpp); null in the other modes, and when
  // GLIMPSOR_CHROMIUM_STANDBY or the worker count is 0. Declared after what it launches with.
  const std::unique_ptr<Standby> standby;

  std::atomic<std::size_t> started{0};  // workers started
  std::atomic<std::size_t> down{0};     // workers whose last browser launch failed
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> browsers{0};
  std::atomic<bool> closed{false};

  Load GetLoad() const;
  // Tells the observer the figures after a change.
  void Changed();
  // Tells the observer how long the phase that started at `t0` took.
  void Phase(std::string_view name, Clock::time_point t0);

  // No worker that started has a browser: the last launch of each failed.
  bool NoWorker() const;
  // A worker's launch failed, and it holds no browser until a later one succeeds; the last one
  // fails every queued job, and jobs are refused until a worker is up again.
  void WorkerDown();
  // A worker that was down has a browser again.
  void WorkerUp();
  // Delivers "no capture worker is running" to every queued job, and refuses the jobs in line.
  void FailQueued();
  // What a send to the queue that answered `st` means for the job; a job queued is told to the
  // observer (and failed at once when no worker is left to take it).
  Admission Admitted(FairQueue::Status st);

  // The browsers of the workers whose mode shares one (Mode::SharesBrowser). Declared after
  // everything their leases use.
  SharedHosts shared_hosts{*this, settings.chromium_share};
};

}  // namespace glimpsor::pool
