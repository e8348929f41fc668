#include "src/pool/internal/standby.hpp"

#include <algorithm>
#include <utility>

namespace glimpsor::pool {

Standby::Standby(Shared& shared, std::size_t count) : shared_(shared), count_(count) {}

Standby::~Standby() {
  EndAll();
}

void Standby::Keep(const core::Context& pool_ctx) {
  next_check_ = Clock::now() + kCheck;
  while (!pool_ctx.Done()) {
    if (Due()) {
      Launch(pool_ctx);
    } else if (!Idle(pool_ctx) && Clock::now() >= next_check_) {
      Check(pool_ctx);
      next_check_ = Clock::now() + kCheck;
    }
  }
  EndAll();
}

std::unique_ptr<PoolBrowser> Standby::Take(const core::Context& job_ctx) {
  if (job_ctx.Done()) return nullptr;  // the job fails at once, with nothing spent on it
  std::optional<Ready> r = Pop();
  if (!r) return nullptr;
  const errors::Status fit = Fit(job_ctx, *r, kTakePing);
  if (!fit && job_ctx.Done()) {
    // The job went during the check, not necessarily the browser: the keeper looks at it again.
    Push(std::move(*r));
    return nullptr;
  }
  (void)wake_.TrySend('t');  // full: the keeper has a wake-up pending already
  if (fit) return std::move(r->browser);
  Log(logger::LvlWarn, fit.Failure(),
      "standby chromium browser is unfit, the job launches its own");
  r->browser->End();
  return nullptr;
}

std::size_t Standby::Waiting() {
  std::lock_guard lock(mu_);
  return ready_.size();
}

bool Standby::Short() {
  return Waiting() < count_;
}

bool Standby::Due() {
  return Short() && shared_.figures.Live() > 0 && Clock::now() >= retry_at_;
}

void Standby::Launch(const core::Context& pool_ctx) {
  auto options = shared_.browsers.launcher.FreshOptions(pool_ctx);
  errors::Result<OwnBrowser> launched =
      options ? LaunchWithin(pool_ctx, *options) : errors::Result<OwnBrowser>(options.Failure());
  if (!launched) {
    if (!pool_ctx.Done()) {
      Log(logger::LvlError, launched.Failure(), "unable to start standby chromium browser");
    }
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
    return;
  }
  backoff_ = kFirstBackoff;
  Push({std::make_unique<PoolBrowser>(shared_.figures, std::move(*launched)), Clock::now()});
}

bool Standby::Idle(const core::Context& pool_ctx) {
  const auto now = Clock::now();
  auto until = next_check_;
  if (Short()) until = std::min(until, shared_.figures.Live() > 0 ? retry_at_ : now + kStartPoll);
  auto [wait, stop] = core::Context::WithDeadline(pool_ctx, std::max(until, now));
  const bool woken = wake_.Recv(wait).has_value();
  stop();
  return woken;
}

void Standby::Check(const core::Context& pool_ctx) {
  // Each is out of the list while it is looked at, so no job takes one that is being ended.
  for (std::size_t n = Waiting(); n > 0 && !pool_ctx.Done(); --n) {
    std::optional<Ready> r = Pop();
    if (!r) return;
    const errors::Status fit = Fit(pool_ctx, *r, kCheckPing);
    if (fit) {
      Push(std::move(*r));
      continue;
    }
    if (!pool_ctx.Done()) {
      Log(logger::LvlWarn, fit.Failure(), "standby chromium browser replaced");
    }
    r->browser->End();
  }
}

errors::Status Standby::Fit(const core::Context& ctx, Ready& r, Clock::duration limit) {
  if (r.browser->Browser().Ended()) return errors::Plain("browser ended");
  if (Clock::now() - r.since >= kMaxAge) return errors::Plain("waited for 5m");
  // The start page answers through its renderer, so this also fails for a browser whose page
  // crashed while it waited (the browser itself would still answer a ping).
  auto [ping, stop] = core::Context::WithTimeout(ctx, limit);
  errors::Result<bool> answer = r.browser->Browser().FirstPage()->EvaluateBool(ping, "true");
  stop();
  if (!answer) return errors::Plain(answer.Reason());
  return errors::Status();
}

std::optional<Standby::Ready> Standby::Pop() {
  std::lock_guard lock(mu_);
  if (ready_.empty()) return std::nullopt;
  Ready r = std::move(ready_.front());
  ready_.pop_front();
  return r;
}

void Standby::Push(Ready r) {
  // One more than wanted when a job gave one back while the keeper launched: the oldest goes.
  std::optional<Ready> surplus;
  {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(r));
    if (ready_.size() > count_) {
      surplus = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  if (surplus) surplus->browser->End();
}

void Standby::EndAll() {
  while (std::optional<Ready> r = Pop())
    r->browser->End();
}

void Standby::Log(logger::Lvl level, errors::Err err, const std::string& message) {
  if (shared_.log) {
    shared_.log->Write(core::Context::Background(), level, std::move(err), core::Json{}, message);
  }
}

}  // namespace glimpsor::pool
