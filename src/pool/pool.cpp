#include "src/pool/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "src/browser/browser.hpp"
#include "src/pool/internal/shared.hpp"
#include "src/pool/internal/standby.hpp"
#include "src/pool/internal/steps.hpp"
#include "src/pool/internal/worker.hpp"
#include "src/pool/mark.hpp"

namespace glimpsor::pool {
namespace {

// GLIMPSOR_CLIENT_QUEUE_LIMIT as the queue takes it (0: none).
std::size_t ClientQueueLimit(const config::Settings& s) {
  return static_cast<std::size_t>(std::int64_t{s.client_queue_limit});
}

// The standby browsers `settings` ask for: only in the browser mode, at most one per worker.
std::unique_ptr<Standby> NewStandby(Shared& shared, const config::Settings& settings) {
  const std::uint64_t n = std::min(settings.chromium_standby, settings.workers);
  if (settings.capture_mode != config::CaptureMode::Browser || n == 0) return nullptr;
  return std::make_unique<Standby>(shared, static_cast<std::size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared

Shared::Shared(config::Settings settings_in, std::shared_ptr<logger::Logger> log_in,
               std::shared_ptr<Observer> observer_in)
    : settings(std::move(settings_in)),
      log(std::move(log_in)),
      observer(std::move(observer_in)),
      queue(std::make_shared<JobQueue>(PoolChanLen, ClientQueueLimit(settings))),
      figures(*queue, settings.queue_limit, observer.get()),
      intake(*queue, figures, settings.queue_limit),
      browsers(*this) {}

Shared::~Shared() = default;

void Shared::Phase(std::string_view name, Clock::time_point t0) {
  if (observer) {
    observer->Phase(name, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0));
  }
}

Browsers::Browsers(Shared& shared)
    : launcher(shared.settings, shared.log.get(), shared.observer.get()),
      standby(NewStandby(shared, shared.settings)),
      shared_hosts(shared, shared.settings.chromium_share) {}

Browsers::~Browsers() = default;

// ---------------------------------------------------------------------------------------------
// Pool

Pool::Pool(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<Observer> observer) {
  browser::SweepProfiles();
  SelfMark();  // made before any browser is launched with it
  std::shared_ptr<Pool> p(
      new Pool(std::make_unique<Shared>(std::move(settings), std::move(log), std::move(observer))));
  Shared& shared = *p->shared_;
  const std::uint64_t n = shared.settings.workers;
  shared.figures.SetStarted(n);
  const std::size_t started =
      p->workers_.Start(n, [&shared](const core::Context& ctx) { Worker(shared, ctx).Run(); });
  if (started < n) {
    shared.figures.SetStarted(started);
    if (shared.log)
      shared.log->Error(errors::Plain(std::strerror(EAGAIN)), "unable to start worker");
  }
  // The keeper runs beside the workers, so the pool's Close ends it and its Wait waits for it
  // too. Without it, every job launches its own browser.
  if (shared.browsers.standby) {
    auto keep = [&shared](const core::Context& ctx) { shared.browsers.standby->Keep(ctx); };
    if (p->workers_.Start(1, keep) == 0 && shared.log) {
      shared.log->Error(errors::Plain(std::strerror(EAGAIN)), "unable to start the standby keeper");
    }
  }
  return p;
}

Pool::~Pool() {
  Close();
  // Joined here, before what the workers use is destroyed.
  workers_.Join();
  shared_->browsers.launcher.Close();
}

Admission Pool::TryEnqueue(const std::shared_ptr<Capture>& c) {
  if (auto refused = shared_->intake.Refused(c)) return *refused;
  return shared_->intake.Admitted(shared_->queue->TrySend(c));
}

void Pool::Admit(const std::shared_ptr<Capture>& c, std::function<void(Admission)> done) {
  if (auto refused = shared_->intake.Refused(c)) return done(*refused);
  // The queue completes the job before the pool's close returns, so the pool outlives the call.
  shared_->queue->Admit(c->Ctx(), c,
                        [&intake = shared_->intake, done = std::move(done)](FairQueue::Status st) {
                          done(intake.Admitted(st));
                        });
}

bool Pool::Enqueue(const std::shared_ptr<Capture>& c) {
  Shared& s = *shared_;
  if (!c || s.figures.NoWorker()) return false;
  // The wait for room ends with the pool's close or with the requester's context.
  if (s.queue->Send(c->Ctx(), c) != FairQueue::Status::Ok) return false;
  s.intake.Admitted(FairQueue::Status::Ok);
  return true;
}

Load Pool::GetLoad() const {
  return shared_->figures.Get();
}

void Pool::Close() {
  shared_->figures.Close();
  workers_.Cancel();
  shared_->queue->Close();
}

bool Pool::Wait(const core::Context& ctx) {
  if (!workers_.Wait(ctx)) return false;
  // No browser of the pool is left to connect through the proxy.
  shared_->browsers.launcher.Close();
  return true;
}

}  // namespace glimpsor::pool
