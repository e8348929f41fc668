// What a pool and its workers share: the settings, log and observer, the job queue (fair between
// clients, with its line of jobs waiting for room: fair_queue.hpp), the figures of the load
// (figures.hpp), the admission of jobs (intake.hpp) and the pool's browsers (browsers.hpp). The
// Pool owns it; its workers and the standby keeper use it from their threads until the pool has
// joined them. Each member is made after, and destroyed before, what it uses.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/internal/browsers.hpp"
#include "src/pool/internal/fair_queue.hpp"
#include "src/pool/internal/figures.hpp"
#include "src/pool/internal/intake.hpp"
#include "src/pool/pool.hpp"

namespace glimpsor::pool {

using Clock = std::chrono::steady_clock;

struct Shared {
  Shared(config::Settings settings, std::shared_ptr<logger::Logger> log,
         std::shared_ptr<Observer> observer);
  ~Shared();

  const config::Settings settings;
  const std::shared_ptr<logger::Logger> log;  // may be null: nothing is logged
  const std::shared_ptr<Observer> observer;   // may be null
  // PoolChanLen jobs in all, GLIMPSOR_CLIENT_QUEUE_LIMIT per client.
  const std::shared_ptr<JobQueue> queue;
  LoadFigures figures;
  Intake intake;
  Browsers browsers;  // declared last: its browsers count in the figures until they end

  // Tells the observer how long the phase that started at `t0` took.
  void Phase(std::string_view name, Clock::time_point t0);
};

}  // namespace glimpsor::pool
