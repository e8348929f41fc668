// WaitThen: the one wait of a queue built on a mutex and a condition variable, bound to a Context.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/core/context.hpp"

namespace core {

// Runs `act` under `mu` once `ready` holds (both are called with `mu` held), and returns what it
// returns; returns `ended` instead when `ctx` ends first. A waiter woken while `ready` holds acts
// before it lets the lock go, also when its context has ended meanwhile, so no wake-up meant for
// it is lost; one woken in vain, because another thread acted first, waits again. Whoever makes
// `ready` hold must notify `cv` with `mu` held.
template <class Status, class Ready, class Act>
Status WaitThen(std::mutex& mu, std::condition_variable& cv, const Context& ctx, Status ended,
                Ready ready, Act act) {
  {
    std::lock_guard lock(mu);
    if (ready()) return act();
  }
  if (ctx.Done()) return ended;
  // Wakes this waiter when the context ends. The callback takes the lock, so it is registered
  // while the lock is not held.
  auto reg = ctx.OnDone([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  Status st = ended;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready() || ctx.Done(); });
    if (ready()) st = act();
  }
  ctx.Unregister(reg);
  return st;
}

}  // namespace core
