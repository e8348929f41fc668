// Context: cancellation, deadline and request-scoped values shared by everything that waits.
//
// A Context is a cheap, thread-safe handle to a node in a tree. A node ends when it is cancelled,
// when its deadline passes, or when its parent ends; once ended it stays ended and remembers why.
// Blocking code waits on it (Wait/WaitFor), asynchronous code registers a callback (OnDone).
// Deadlines are fired by one process-wide timer thread, not one thread per context.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace core {

using Clock = std::chrono::steady_clock;

// Why a context ended.
enum class End {
  None,              // still live
  Canceled,          // its owner (or an ancestor's owner) cancelled it
  DeadlineExceeded,  // its deadline (or an ancestor's) passed
  Other,             // ended for another reason, e.g. the process is terminating
};

namespace detail {
struct ContextState;
}

class Context;

// Ends the context it was made for (idempotent, safe from any thread). Calling a
// default-constructed CancelFunc does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with the given reason (Canceled when called without one).
  void operator()(End why) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

class Context {
 public:
  using Callback = std::function<void()>;
  using Registration = std::uint64_t;

  // A default-constructed Context is the background context: never ends, holds no values.
  Context();

  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

  // A child that carries `value` under `key`. Keys match when both their type and their value are
  // equal, so an enum key 2 and an int key 2 are different keys.
  // A key is an integer or enum value, or an object of an empty tag type (all objects of a tag type
  // are the same key).
  template <class K, class V>
  static Context WithValue(const Context& parent, K key, V value) {
    return WithValueImpl(parent, std::type_index(typeid(K)), KeyNumber(key),
                         std::any(std::move(value)));
  }

  // The value stored under `key` by this context or its nearest ancestor; nullptr when none.
  template <class K>
  const std::any* Value(K key) const {
    return ValueImpl(std::type_index(typeid(K)), KeyNumber(key));
  }

  bool Done() const { return End() != core::End::None; }
  // Why the context ended; End::None while it is live.
  core::End End() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `cb` once when the context ends: at once, in this thread, when it has already ended;
  // otherwise in the thread that ends it. Returns a registration to pass to Unregister (0 when the
  // callback already ran). Callbacks must not block.
  Registration OnDone(Callback cb) const;
  // Drops a registration; after it returns the callback is not running and will not run.
  void Unregister(Registration r) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  template <class K>
  static std::int64_t KeyNumber(const K& key) {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return static_cast<std::int64_t>(key);
    } else {
      static_assert(std::is_empty_v<K>, "context keys are integers, enums or empty tag types");
      return 0;
    }
  }
  static Context WithValueImpl(const Context& parent, std::type_index type, std::int64_t key,
                               std::any value);
  const std::any* ValueImpl(std::type_index type, std::int64_t key) const;

  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace core
