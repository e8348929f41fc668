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

}  // namespace

namespace {

// The standby browsers `settings` ask for: only in the browser mode, at most one per worker.
std::unique_ptr<Standby> NewStandby(Shared& shared, const config::Settings& settings) {
  const std::uint64_t n = std::min(settings.chromium_standby, settings.workers);
  if (settings.capture_mode != config::CaptureMode::Browser || n == 0) return nullptr;
  return std::make_unique<Standby>(shared, static_cast<std::size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared: the queue's admission side and the load

Shared::Shared(config::Settings settings_in, std::shared_ptr<logger::Logger> log_in,
               std::shared_ptr<Observer> observer_in)
    : settings(std::move(settings_in)),
      log(std::move(log_in)),
      observer(std::move(observer_in)),
      queue(std::make_shared<JobQueue>(PoolChanLen, ClientQueueLimit(settings))),
      launcher(settings, log.get(), observer.get()),
      standby(NewStandby(*this, settings)) {}

Shared::~Shared() = default;

Load Shared::GetLoad() const {
  Load l;
  l.queued = queue->Len();
  l.clients = queue->Clients();
  l.limit = queue->Cap();
  const std::int64_t limit = settings.queue_limit;
  if (limit > 0) l.limit = std::min<std::size_t>(l.limit, static_cast<std::size_t>(limit));
  l.busy = busy;
  l.live = live;
  l.browsers = browsers;
  l.closed = closed;
  l.no_worker = NoWorker();
  return l;
}

void Shared::Changed() {
  if (observer) observer->LoadChanged(GetLoad());
}

void Shared::Phase(std::string_view name, Clock::time_point t0) {
  if (observer) {
    observer->Phase(name, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0));
  }
}

bool Shared::NoWorker() const {
  const std::size_t n = started;
  return n > 0 && down >= n;
}

void Shared::WorkerDown() {
  ++down;
  if (NoWorker() && !closed) FailQueued();
  Changed();
}

void Shared::WorkerUp() {
  --down;
  Changed();
}

void Shared::FailQueued() {
  // The line first: a job in line would otherwise take a place freed below, only to fail too.
  queue->Dismiss();
  while (auto job = queue->TryRecv()) {
    if (*job) (*job)->Result().Deliver(errors::New(errors::ErrUnavailable, kNoWorker));
  }
}

Admission Shared::Admitted(FairQueue::Status st) {
  switch (st) {
    case FairQueue::Status::Ok:
      // The last worker may have stopped between the check and the send: then nothing would take
      // it.
      if (NoWorker()) FailQueued();
      Changed();
      return Admission::Queued;
    case FairQueue::Status::Full:
      return Admission::Full;
    case FairQueue::Status::ClientFull:
      return Admission::ClientLimit;
    case FairQueue::Status::ContextDone:
      return Admission::Ended;
    default:  // Closed: by the pool's close, or for the line when the last worker stopped
      return !closed && NoWorker() ? Admission::NoWorker : Admission::Closed;
  }
}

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
  shared.started = n;
  const std::size_t started =
      p->workers_.Start(n, [&shared](const core::Context& ctx) { Worker(shared, ctx).Run(); });
  if (started < n) {
    shared.started = started;
    if (shared.log)
      shared.log->Error(errors::Plain(std::strerror(EAGAIN)), "unable to start worker");
  }
  // The keeper runs beside the workers, so the pool's Close ends it and its Wait waits for it
  // too. Without it, every job launches its own browser.
  if (shared.standby) {
    auto keep = [&shared](const core::Context& ctx) { shared.standby->Keep(ctx); };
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
  shared_->launcher.Close();
}

namespace {

// The refusal of `c` before the queue is asked: a null job, a closed pool, no worker left, or the
// queue limit reached.
std::optional<Admission> Refused(const Shared& s, const std::shared_ptr<Capture>& c) {
  if (!c || s.closed) return Admission::Closed;
  if (s.NoWorker()) return Admission::NoWorker;
  const std::int64_t limit = s.settings.queue_limit;
  if (limit > 0 && s.queue->Len() >= static_cast<std::size_t>(limit)) {
    return Admission::QueueLimit;
  }
  return std::nullopt;
}

}  // namespace

Admission Pool::TryEnqueue(const std::shared_ptr<Capture>& c) {
  if (auto refused = Refused(*shared_, c)) return *refused;
  return shared_->Admitted(shared_->queue->TrySend(c));
}

void Pool::Admit(const std::shared_ptr<Capture>& c, std::function<void(Admission)> done) {
  if (auto refused = Refused(*shared_, c)) return done(*refused);
  // The queue completes the job before the pool's close returns, so the pool outlives the call.
  shared_->queue->Admit(c->Ctx(), c, [&s = *shared_, done = std::move(done)](FairQueue::Status st) {
    done(s.Admitted(st));
  });
}

bool Pool::Enqueue(const std::shared_ptr<Capture>& c) {
  Shared& s = *shared_;
  if (!c || s.NoWorker()) return false;
  // The wait for room ends with the pool's close or with the requester's context.
  if (s.queue->Send(c->Ctx(), c) != FairQueue::Status::Ok) return false;
  s.Admitted(FairQueue::Status::Ok);
  return true;
}

Load Pool::GetLoad() const {
  return shared_->GetLoad();
}

void Pool::Close() {
  shared_->closed = true;
  workers_.Cancel();
  shared_->queue->Close();
}

bool Pool::Wait(const core::Context& ctx) {
  if (!workers_.Wait(ctx)) return false;
  // No browser of the pool is left to connect through the proxy.
  shared_->launcher.Close();
  return true;
}

}  // namespace glimpsor::pool
