// Chan<T>: a bounded FIFO queue for many senders and many receivers, with close.
//
// Blocking Send and Recv are bound to a Context: they return when the operation completes, the
// queue is closed, or the context ends, whichever comes first. TrySend and TryRecv never wait.
// After Close, sends are refused and receivers drain what is left, then see Closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/core/context.hpp"

namespace core {

enum class ChanStatus {
  Ok,
  Closed,       // the queue is closed (and, for receives, empty)
  ContextDone,  // the context ended first
  Full,         // TrySend only: no room
  Empty,        // TryRecv only: nothing queued
};

template <class T>
class Chan {
 public:
  using Watcher = std::function<void()>;

  // A capacity below 1 is raised to 1.
  explicit Chan(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room, then queues `v`. On Closed or ContextDone `v` is dropped.
  ChanStatus Send(const Context& ctx, T v) {
    return Wait(
        ctx, senders_, [&] { return closed_ || q_.size() < cap_; },
        [&]() -> ChanStatus {
          if (closed_) return ChanStatus::Closed;
          q_.push_back(std::move(v));
          Queued();
          return ChanStatus::Ok;
        });
  }

  ChanStatus TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return ChanStatus::Closed;
    if (q_.size() >= cap_) return ChanStatus::Full;
    q_.push_back(std::move(v));
    Queued();
    return ChanStatus::Ok;
  }

  // Waits for an item. Returns it, or nullopt with `*status` set to Closed or ContextDone.
  std::optional<T> Recv(const Context& ctx, ChanStatus* status = nullptr) {
    std::optional<T> out;
    ChanStatus st = Wait(
        ctx, receivers_, [&] { return closed_ || !q_.empty(); },
        [&]() -> ChanStatus { return Pop(out); });
    if (status != nullptr) *status = st;
    return out;
  }

  std::optional<T> TryRecv(ChanStatus* status = nullptr) {
    std::optional<T> out;
    std::lock_guard lock(mu_);
    ChanStatus st = q_.empty() && !closed_ ? ChanStatus::Empty : Pop(out);
    if (status != nullptr) *status = st;
    return out;
  }

  // Closes the queue (idempotent) and wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    receivers_.notify_all();
    senders_.notify_all();
    CallWatchers();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  std::size_t Cap() const { return cap_; }

  // Calls `w` after every queued item and on close, so asynchronous code can learn that a receive
  // may now succeed. `w` runs with the queue's lock held: it must only signal (post a task, notify)
  // and never touch this queue. After Unwatch returns, `w` is not running and will not run.
  std::uint64_t Watch(Watcher w) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_watch_++;
    watchers_.emplace(id, std::move(w));
    return id;
  }
  void Unwatch(std::uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.erase(id);
  }

 private:
  // Runs `act` under the lock once `ready` holds, or returns ContextDone when `ctx` ends first.
  // Senders wait on `senders_` and receivers on `receivers_`; a queued item or a freed slot wakes
  // one waiter of the other side, which acts as soon as it holds the lock (a woken waiter whose
  // condition holds never goes back to sleep, so no wake-up is lost).
  template <class Ready, class Act>
  ChanStatus Wait(const Context& ctx, std::condition_variable& cv, Ready ready, Act act) {
    {
      std::lock_guard lock(mu_);
      if (ready()) return act();
    }
    if (ctx.Done()) return ChanStatus::ContextDone;
    // Wake this waiter when the context ends. The callback takes the lock, so it is registered
    // while the lock is not held.
    auto reg = ctx.OnDone([this, &cv] {
      std::lock_guard lock(mu_);
      cv.notify_all();
    });
    ChanStatus st;
    {
      std::unique_lock lock(mu_);
      cv.wait(lock, [&] { return ready() || ctx.Done(); });
      st = ready() ? act() : ChanStatus::ContextDone;
    }
    ctx.Unregister(reg);
    return st;
  }

  ChanStatus Pop(std::optional<T>& out) {
    if (q_.empty()) return ChanStatus::Closed;
    out.emplace(std::move(q_.front()));
    q_.pop_front();
    senders_.notify_one();  // room for one sender
    return ChanStatus::Ok;
  }

  // With the lock held, after an item was queued.
  void Queued() {
    receivers_.notify_one();
    CallWatchers();
  }

  void CallWatchers() {
    for (auto& [id, w] : watchers_)
      w();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable senders_;
  std::condition_variable receivers_;
  std::deque<T> q_;
  bool closed_ = false;
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t next_watch_ = 1;
};

}  // namespace core
