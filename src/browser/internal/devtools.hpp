// Connection: one DevTools WebSocket connection to a browser, with the thread that serves it.
//
// Commands are JSON messages with an id; the browser's answer carries the same id and wakes the
// caller. Messages without an id are events; they go to the subscriptions of their session (the
// empty session is the browser itself; pages are attached as flat sessions). Every wait is bound to
// a Context. The same thread also reads the browser's standard error (where the DevTools endpoint
// is announced) and keeps draining it so the browser never blocks on a full pipe.
//
// A message that does not have the protocol's shape (not a JSON object, an id or session that is
// not of the right type, a result or parameters that are not objects) is a protocol error for that
// message alone: an answer that names one of our commands fails that command, anything else is
// skipped, and the connection goes on. A failure the serving thread cannot recover from closes the
// connection instead: every pending and later call fails at once with its reason.
//
// This header stays free of Beast and Asio; devtools.cpp is the only file that compiles them.
//
// Private to the browser module (src/browser/internal): only the module's sources, its tests and
// its fuzzer include it; scripts/lint rejects an include from anywhere else.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/context.hpp"
#include "src/browser/result.hpp"

namespace glimpsor::browser {

// An answer too large to be read (see Connection): that command fails with this error alone.
inline constexpr const char* kTooLarge = "devtools message too large";
class TooLargeError : public errors::PlainError {
 public:
  using PlainError::PlainError;
};
inline errors::Err TooLargeFailure(std::string reason) {
  return std::make_shared<const TooLargeError>(std::move(reason));
}
inline bool IsTooLarge(const Status& s) {
  return errors::Is<TooLargeError>(s.Failure());
}

// The reason a context ended, as failure text ("context canceled", "context deadline exceeded").
std::string ContextReason(const core::Context& ctx);

struct Event {
  std::string method;
  nlohmann::json params;
};

// Events of one session whose method is in a given set, queued from the moment of subscription.
class Subscription {
 public:
  struct State;
  explicit Subscription(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event; fails when the context ends first or the session or connection fails.
  Result<Event> Next(const core::Context& ctx);

 private:
  std::shared_ptr<State> state_;
};

// A callback the serving thread calls with the events of one session whose method is in a given
// set, from the moment of tapping until the Tap is destroyed: no call runs once the destructor has
// returned. The callback runs on the serving thread, which reads every page's events: it must not
// block, must not wait for the connection (Call, Calls, Run), and must not destroy its own Tap; it
// may Send, Listen, and destroy other Taps.
class Tap {
 public:
  using Callback = std::function<void(const std::string& method, const nlohmann::json& params)>;
  struct State;
  explicit Tap(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

 private:
  std::shared_ptr<State> state_;
};

class Connection {
 public:
  Connection();  // starts the serving thread
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `fn` on the serving thread and waits for it (runs it here once the thread has stopped);
  // what `fn` throws is thrown here.
  void Run(const std::function<void()>& fn);
  // Queues `fn` to run on the serving thread; dropped once the thread has stopped.
  void Post(std::function<void()> fn);

  // Takes `fd` (the browser's standard error) and waits for the "DevTools listening on <url>" line:
  // returns the url, or fails when the context ends, when `limit` passes ("websocket url timeout
  // reached") or when the stream ends first (the browser exited).
  Result<std::string> AwaitEndpoint(const core::Context& ctx, int fd,
                                    std::chrono::steady_clock::duration limit);

  // Opens the WebSocket to `ws_url`.
  Status Connect(const core::Context& ctx, const std::string& ws_url);

  // Sends a command on `session` (empty: the browser) and waits for its answer's "result".
  Result<nlohmann::json> Call(const core::Context& ctx, const std::string& session,
                              std::string_view method,
                              nlohmann::json params = nlohmann::json::object());

  // One command of a batch for Calls.
  struct Command {
    std::string_view method;
    nlohmann::json params = nlohmann::json::object();
  };
  // Sends all `commands` on `session` at once, in order, and waits for every answer: one round
  // trip for the batch. The browser handles a session's commands in the order they arrive, so a
  // later command sees what an earlier one did; each still gets its own answer or failure. Once
  // the context ends, the answers not yet in fail with its reason.
  std::vector<Result<nlohmann::json>> Calls(const core::Context& ctx, const std::string& session,
                                            std::vector<Command> commands);
  // Sends all `commands` on `session` at once, in order, like Calls, without waiting for their
  // answers, which are dropped: for a Tap's callback, which must not wait, and for commands whose
  // outcome nobody needs. Nothing is sent once the connection or the session has failed. From any
  // thread.
  void Send(const std::string& session, std::vector<Command> commands);

  std::unique_ptr<Subscription> Subscribe(const std::string& session,
                                          std::vector<std::string> methods);
  // Calls `callback` on the serving thread with every later event of `session` whose method is in
  // `methods` (see Tap). Taps see an event before the subscriptions do.
  std::unique_ptr<Tap> Listen(const std::string& session, std::vector<std::string> methods,
                              Tap::Callback callback);

  // Fails the pending commands and subscriptions of `session`, and every later one, with `reason`.
  void FailSession(const std::string& session, const std::string& reason);

  // Closes the socket and the standard error reader; everything pending fails with `reason`.
  // Must run on the serving thread (see Run/Post).
  void DisconnectOnThread(const std::string& reason);

  // Disconnects and stops the serving thread. Idempotent; must not be called on that thread.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::browser
