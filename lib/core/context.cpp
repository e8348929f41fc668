#include "lib/core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace core {
namespace detail {

// A deadline timer entry: the deadline and a number that tells entries with the same one apart.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;
void RemoveTimer(const TimerKey& key);

struct CancelState;

// One node of the context tree: a value node as it is, a cancellation node as a CancelState.
// `canceler` points at the nearest cancellation node at or above this one (kept alive by the
// `parent` chain); nullptr means "never ends". A value node is only this much, so adding a value
// to a request's context costs one small allocation.
struct ContextState {
  std::shared_ptr<ContextState> parent;
  CancelState* canceler = nullptr;

  bool has_value = false;
  std::type_index key_type{typeid(void)};
  std::int64_t key = 0;
  std::any value;
};

// A cancellation node, with its own end state. A deadline is handed to the process-wide timer
// only once something waits for the node or registers a callback on it (a child cancellation node
// included): a context nobody waits on does not need it, since End() compares the deadline with
// the clock itself. So a request that is answered at once costs the timer nothing.
struct CancelState : ContextState, std::enable_shared_from_this<CancelState> {
  using InternalCallback = std::function<void(End)>;

  std::mutex mu;
  std::condition_variable cv;
  End end = core::End::None;
  std::optional<Clock::time_point> deadline;
  bool own_deadline = false;  // set by WithDeadline; an inherited one is the parent's to time
  std::map<std::uint64_t, InternalCallback> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running = 0;  // id of the callback being run by `firing_thread`
  std::thread::id firing_thread;
  bool firing = false;
  // Our registration on the parent's cancellation node, dropped when this node goes away.
  CancelState* parent_canceler = nullptr;
  std::uint64_t parent_registration = 0;
  // Our entry in the deadline timer (guarded by `mu`), taken out when the node ends or goes away
  // before its deadline.
  std::optional<TimerKey> timer_key;

  ~CancelState() {
    if (parent_canceler != nullptr && parent_registration != 0) {
      parent_canceler->Unregister(parent_registration);
    }
    if (timer_key) RemoveTimer(*timer_key);
  }

  // Hands the node's own deadline to the timer, once; with `mu` held.
  void TimeDeadline();

  // Whether the node's deadline has passed while it is still live; with `mu` held.
  bool DeadlinePassed() const {
    return end == core::End::None && deadline && Clock::now() >= *deadline;
  }

  // Ends the node (first reason wins) and runs its callbacks in this thread, those of an end that
  // End() noticed included.
  void Fire(End why) {
    std::unique_lock lock(mu);
    if (end == core::End::None) {
      end = why;
      cv.notify_all();
    }
    if (firing || callbacks.empty()) {
      DropTimer();
      return;
    }
    DropTimer();
    firing = true;
    firing_thread = std::this_thread::get_id();
    why = end;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      InternalCallback cb = std::move(it->second);
      running = it->first;
      callbacks.erase(it);
      lock.unlock();
      cb(why);
      lock.lock();
      running = 0;
      cv.notify_all();
    }
    firing = false;
    cv.notify_all();
  }

  // Ends the node when its deadline has passed, with `mu` held. Its callbacks are left to the
  // timer, which fires the node at once: a callback hands the deadline to it (the node's own, or
  // through the node's registration on its parent, the one it inherited). Running them here
  // could run them under a lock the caller of End() holds.
  void NoticeDeadline() {
    if (!DeadlinePassed()) return;
    end = core::End::DeadlineExceeded;
    cv.notify_all();
    if (callbacks.empty()) DropTimer();
  }

  core::End CurrentEnd() {
    std::lock_guard lock(mu);
    NoticeDeadline();
    return end;
  }

  std::uint64_t Register(InternalCallback cb) {
    End ended;
    {
      std::lock_guard lock(mu);
      NoticeDeadline();
      ended = end;
      if (ended == core::End::None) {
        std::uint64_t id = next_id++;
        callbacks.emplace(id, std::move(cb));
        TimeDeadline();
        return id;
      }
    }
    cb(ended);
    return 0;
  }

  void Unregister(std::uint64_t id) {
    if (id == 0) return;
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (firing_thread == std::this_thread::get_id()) return;  // called from inside a callback
    cv.wait(lock, [&] { return running != id; });
  }

 private:
  // Takes the timer entry out; with `mu` held.
  void DropTimer() {
    if (timer_key) {
      RemoveTimer(*timer_key);
      timer_key.reset();
    }
  }
};

namespace {

// The one process-wide timer that fires deadlines. It holds only weak references; a node that ends
// or goes away before its deadline takes its entry out, so the entries (and the memory a weak
// reference keeps) are those of the contexts still waiting for their deadline.
class DeadlineTimer {
 public:
  // False once the process-wide timer is destroyed (at exit).
  static inline std::atomic<bool> alive{false};

  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  TimerKey Add(Clock::time_point at, std::weak_ptr<CancelState> s) {
    // The map's node is made before the lock is taken and freed after it is let go.
    std::map<TimerKey, std::weak_ptr<CancelState>> one;
    std::lock_guard lock(mu_);
    TimerKey key{at, next_++};
    one.emplace(key, std::move(s));
    entries_.insert(one.extract(one.begin()));
    // The thread is woken only for a deadline earlier than the one it sleeps until.
    if (at < wakes_) {
      wakes_ = at;
      cv_.notify_one();
    }
    return key;
  }

  // No-op for an entry already fired. Never called with a node's lock held by the timer thread.
  void Remove(const TimerKey& key) {
    decltype(entries_)::node_type dropped;  // released after the lock
    std::lock_guard lock(mu_);
    dropped = entries_.extract(key);
  }

  ~DeadlineTimer() {
    alive.store(false);
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() : thread_([this] { Run(); }) { alive.store(true); }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        wakes_ = Clock::time_point::max();
        cv_.wait(lock);
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (Clock::now() < at) {
        wakes_ = at;
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      if (state) {
        lock.unlock();
        state->Fire(core::End::DeadlineExceeded);
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> entries_;
  std::uint64_t next_ = 0;
  // When the thread wakes next (max while it waits for an entry); guarded by `mu_`.
  Clock::time_point wakes_ = Clock::time_point::max();
  bool stop_ = false;
  std::thread thread_;
};

// Makes a cancellation node below `parent` that ends when the parent ends.
std::shared_ptr<CancelState> NewCancelNode(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<CancelState>();
  s->parent = parent;
  s->canceler = s.get();
  CancelState* pc = parent ? parent->canceler : nullptr;
  if (pc != nullptr) {
    s->deadline = pc->deadline;  // fixed before the parent was handed out
    std::weak_ptr<CancelState> weak = s;
    auto id = pc->Register([weak](End why) {
      if (auto child = weak.lock()) child->Fire(why);
    });
    if (id != 0) {
      s->parent_canceler = pc;
      s->parent_registration = id;
    }
  }
  return s;
}

}  // namespace

void CancelState::TimeDeadline() {
  if (!own_deadline || timer_key || end != core::End::None || !deadline) return;
  timer_key = DeadlineTimer::Get().Add(*deadline, weak_from_this());
}

void RemoveTimer(const TimerKey& key) {
  // A node that outlives the timer at exit has nothing left to take out.
  if (DeadlineTimer::alive.load()) DeadlineTimer::Get().Remove(key);
}

}  // namespace detail

using detail::ContextState;

void CancelFunc::operator()() const {
  (*this)(core::End::Canceled);
}

void CancelFunc::operator()(End why) const {
  if (state_ && why != core::End::None) state_->canceler->Fire(why);
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = detail::NewCancelNode(parent.state_);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto s = detail::NewCancelNode(parent.state_);
  {
    std::lock_guard lock(s->mu);
    // With a parent that ends first, its end reaches us through the parent.
    if (s->deadline && *s->deadline <= at) return {Context(s), CancelFunc(s)};
    s->deadline = at;
    s->own_deadline = true;
  }
  if (Clock::now() >= at) s->Fire(core::End::DeadlineExceeded);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

Context Context::WithValueImpl(const Context& parent, std::type_index type, std::int64_t key,
                               std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->canceler = parent.state_ ? parent.state_->canceler : nullptr;
  s->has_value = true;
  s->key_type = type;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

const std::any* Context::ValueImpl(std::type_index type, std::int64_t key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key_type == type && s->key == key) return &s->value;
  }
  return nullptr;
}

core::End Context::End() const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) return core::End::None;
  return c->CurrentEnd();
}

std::optional<Clock::time_point> Context::Deadline() const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

void Context::Wait() const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) {
    // The background context never ends; nothing legitimately waits on it.
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(c->mu);
  c->NoticeDeadline();
  c->TimeDeadline();
  c->cv.wait(lock, [&] { return c->end != core::End::None; });
}

bool Context::WaitFor(Clock::duration d) const {
  return WaitUntil(Clock::now() + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  c->NoticeDeadline();
  c->TimeDeadline();
  return c->cv.wait_until(lock, t, [&] { return c->end != core::End::None; });
}

Context::Registration Context::OnDone(Callback cb) const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c == nullptr) return 0;  // never runs
  return c->Register([cb = std::move(cb)](core::End) { cb(); });
}

void Context::Unregister(Registration r) const {
  detail::CancelState* c = state_ ? state_->canceler : nullptr;
  if (c != nullptr) c->Unregister(r);
}

}  // namespace core
