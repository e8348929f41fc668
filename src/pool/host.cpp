#include "src/pool/internal/host.hpp"

#include <utility>

#include "lib/core/scope.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

Lease::Lease(Shared& shared, OwnBrowser own)
    : recycle_(shared.settings.chromium_recycle), browser_(shared.figures, std::move(own)) {}

bool Lease::CountJob() {
  return jobs_.fetch_add(1) + 1 == recycle_ && recycle_ > 0;
}

errors::Result<std::shared_ptr<Lease>> BrowserHost::Acquire(const core::Context& abort,
                                                            bool* launched,
                                                            const std::shared_ptr<Lease>& retire) {
  if (launched) *launched = false;
  std::unique_lock lock(mu_);
  // Withdrawn and replaced under one hold of the lock: whoever asks next waits for this launch.
  Withdraw(retire);
  for (;;) {
    // An ended browser's last reference may be dropped here: ending it again costs nothing.
    if (auto current = current_.lock(); current && !current->Browser().Ended()) return current;
    if (!launching_) break;
    if (!AwaitLaunch(abort, lock)) return errors::Plain("the launch was abandoned");
  }
  launching_ = true;
  lock.unlock();
  std::shared_ptr<Lease> lease;
  {
    const core::AtExit done{[this] {
      std::lock_guard l(mu_);
      launching_ = false;
      launch_done_.notify_all();
    }};
    auto options =
        shared_.browsers.launcher.OptionsFor(abort, shared_.settings.chromium_path, warm_);
    if (!options) return errors::Plain(options.Failure()->Text());
    auto own = LaunchWithin(abort, *options);
    if (!own) return own.Failure();
    lease = std::make_shared<Lease>(shared_, std::move(*own));
    std::lock_guard l(mu_);
    current_ = lease;
  }
  if (launched) *launched = true;
  return lease;
}

bool BrowserHost::AwaitLaunch(const core::Context& abort, std::unique_lock<std::mutex>& lock) {
  // Registered without the lock held: a context that has already ended runs the callback here.
  lock.unlock();
  auto reg = abort.OnDone([this] {
    std::lock_guard l(mu_);
    launch_done_.notify_all();
  });
  lock.lock();
  // The launch under way is itself bounded by kLaunchLimit.
  launch_done_.wait(lock, [&] { return !launching_ || abort.Done(); });
  lock.unlock();
  abort.Unregister(reg);
  lock.lock();
  return !abort.Done();
}

std::shared_ptr<Lease> BrowserHost::Handed() {
  std::lock_guard lock(mu_);
  return current_.lock();
}

bool BrowserHost::Current(const std::shared_ptr<Lease>& lease) {
  return lease && Handed() == lease;
}

bool BrowserHost::Running() {
  auto current = Handed();
  return current && !current->Browser().Ended();
}

void BrowserHost::Lost(const std::shared_ptr<Lease>& lease) {
  if (!lease) return;
  {
    std::lock_guard lock(mu_);
    Withdraw(lease);
  }
  lease->End();
}

void BrowserHost::Withdraw(const std::shared_ptr<Lease>& lease) {
  // Compared without taking a reference: no browser ends while the lock is held.
  if (lease && !current_.owner_before(lease) && !lease.owner_before(current_)) current_.reset();
}

BrowserHost& SharedHosts::Next() {
  std::lock_guard lock(mu_);
  if (asked_++ % per_browser_ == 0) {
    hosts_.push_back(std::make_unique<BrowserHost>(shared_, true));
  }
  return *hosts_.back();
}

}  // namespace glimpsor::pool
