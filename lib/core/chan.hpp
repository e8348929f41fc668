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
#include "lib/core/wait.hpp"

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
    return Take(ctx, status, nullptr);
  }

  // The receiving end of a worker that handles each item briefly (a log line to encode, a span
  // to publish) in a stream where a short delay does not matter. Waking a thread for every item
  // costs far more than handling it, so such workers take items in bursts:
  //   - the first item queued while every worker waits wakes one of them, which then lingers (up
  //     to `linger`, or until kBacklogPerBusy items are queued, the queue closes or the context
  //     ends) so that the items arriving meanwhile are taken in the same wake-up;
  //   - while a worker holds an item, a new item wakes another waiting worker only once
  //     kBacklogPerBusy items per busy worker are queued: the busy one takes it next.
  // Workers whose items take long (a capture job) use the queue's plain Recv, which always wakes
  // an idle receiver at once. A worker counts as busy from an item's receipt until its next Recv
  // or the Receiver's end. One Receiver per thread; it must not outlive its queue.
  class Receiver {
   public:
    Receiver(Chan& ch, Clock::duration linger) : ch_(ch), linger_(linger) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      std::lock_guard lock(ch_.mu_);
      Idle();
      // Items queued while this worker was counted busy woke nobody: another worker takes them.
      if (!ch_.q_.empty()) ch_.receivers_.notify_one();
    }

    std::optional<T> Recv(const Context& ctx, ChanStatus* status = nullptr) {
      return ch_.Take(ctx, status, this);
    }

   private:
    friend class Chan;
    // With the queue's lock held.
    void Idle() {
      if (!busy_) return;
      busy_ = false;
      --ch_.busy_;
    }
    void Busy() {
      busy_ = true;
      ++ch_.busy_;
    }

    Chan& ch_;
    const Clock::duration linger_;
    bool busy_ = false;
  };
  static constexpr std::size_t kBacklogPerBusy = 32;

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
  // Senders wait on `senders_` and receivers on `receivers_` (see Take); a queued item or a freed
  // slot wakes one waiter of the other side, which acts as soon as it holds the lock (WaitThen:
  // a woken waiter whose condition holds never goes back to sleep, so no wake-up is lost).
  template <class Ready, class Act>
  ChanStatus Wait(const Context& ctx, std::condition_variable& cv, Ready ready, Act act) {
    return WaitThen(mu_, cv, ctx, ChanStatus::ContextDone, ready, act);
  }

  // A receive, by a Receiver when `r` is set.
  std::optional<T> Take(const Context& ctx, ChanStatus* status, Receiver* r) {
    std::optional<T> out;
    auto act = [&]() -> ChanStatus {
      ChanStatus got = Pop(out);
      if (r != nullptr && out) r->Busy();
      return got;
    };
    auto ready = [&] { return closed_ || !q_.empty(); };
    ChanStatus st = ChanStatus::ContextDone;
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      if (r != nullptr) r->Idle();
      if (ready()) {
        st = act();
        taken = true;
      }
    }
    if (!taken && !ctx.Done()) {
      // Wake this waiter when the context ends. The callback takes the lock, so it is registered
      // while the lock is not held.
      auto reg = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        receivers_.notify_all();
      });
      {
        std::unique_lock lock(mu_);
        receivers_.wait(lock, [&] { return ready() || ctx.Done(); });
        if (r != nullptr && r->linger_ > Clock::duration::zero()) Linger(lock, ctx, r->linger_);
        if (ready()) st = act();
      }
      ctx.Unregister(reg);
    }
    if (status != nullptr) *status = st;
    return out;
  }

  // With the lock held, after a wait ended with an item queued: waits up to `linger` for the
  // burst it starts (see Receiver).
  void Linger(std::unique_lock<std::mutex>& lock, const Context& ctx, Clock::duration linger) {
    if (closed_ || q_.empty() || ctx.Done()) return;
    ++lingering_;
    receivers_.wait_until(lock, Clock::now() + linger,
                          [&] { return closed_ || q_.size() >= kBacklogPerBusy || ctx.Done(); });
    --lingering_;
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
    // A lingering receiver takes this item with its burst; else a busy Receiver takes it next
    // unless the backlog is large (see Receiver). Plain receivers are never busy, so a plain Recv
    // is woken for every item.
    if (lingering_ > 0 ? q_.size() >= kBacklogPerBusy : q_.size() > busy_ * kBacklogPerBusy) {
      receivers_.notify_one();
    }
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
  std::size_t busy_ = 0;       // Receivers holding an item
  std::size_t lingering_ = 0;  // Receivers waiting for the rest of a burst
  std::map<std::uint64_t, Watcher> watchers_;
  std::uint64_t next_watch_ = 1;
};

}  // namespace core
