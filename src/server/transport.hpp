// The HTTP/1.1 transport: listeners, connections, their time limits and caps, and the stop paths.
//
// It turns each request it reads into a `Request` (http.hpp), runs the handler it was given and
// writes what the handler's `ResponseWriter` holds; it knows nothing of routes or endpoints. What
// it answers itself, without the handler: 400 for a request it cannot parse or whose target is not
// usable, 431 for a header block over 64 KiB (as plain text, then the connection closes), and a
// body over kBodyLimit, for which it calls the `refuse_body` hook instead of the handler.
//
// Threads: a small pool of I/O threads, started by Serve and joined by the destructor, each running
// its own event loop; a connection is handed to the loops in turn and stays on its loop, where its
// session coroutine and its handler (as a coroutine) run one at a time. A request's context is a
// child of one base context that Close ends, and ends too when the client goes away.
//
// Its parts, with their contracts in src/server/internal/: the listeners and their addresses
// (transport_listen), a connection with its time limits and hang-up watch (transport_conn), the
// session loop that reads requests and writes answers (transport_session, the one part that uses
// Boost.Beast for parsing and writing), and the response head it writes itself (transport_head).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/server/http.hpp"

namespace glimpsor::server {

// Largest request body read, unless the `body_limit` hook gives another for the request's route:
// most routes take no body, so this only bounds what a client sends out of habit. A longer one,
// declared or sent in chunks, is answered 413 PayloadTooLarge before the rest of it is read, and
// the connection is closed after that answer.
inline constexpr std::size_t kBodyLimit = 64 * 1024;

class Transport {
 public:
  // What the transport calls. Each runs on an I/O thread and must not block.
  struct Hooks {
    // Answers every request that was read whole.
    Handler handle;
    // Answers a request whose body is over its limit; the request holds no body.
    std::function<void(ResponseWriter&, const Request&)> refuse_body;
    // The largest body of a request for a method and a (decoded) path; unset: kBodyLimit.
    std::function<std::size_t(const std::string& method, const std::string& path)> body_limit;
    // Counts a connection closed by a time limit ("header_timeout", "body_timeout",
    // "write_timeout", "idle_timeout") or refused over the connection cap ("max_connections");
    // the transport has logged it at DEBUG "connection closed" already.
    std::function<void(const std::string& kind)> dropped;
  };

  // Listen addresses, time limits and the connection cap come from `settings`. `log` (may be
  // null) gets the listening line, dropped connections and failures of the transport itself.
  Transport(const config::Settings& settings, std::shared_ptr<logger::Logger> log);
  // Closes everything still open and joins the I/O threads (detaching the calling one, when the
  // last owner lets go on an I/O thread).
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Serves every address of settings.server_address (split on ",") with `hooks`, returning once
  // all listeners have stopped (no error) or with the first listen or accept failure (the others
  // keep serving until Close). Returns at once, without an error, once stopping or when it has
  // served before.
  errors::Status Serve(Hooks hooks);

  // Stops accepting and closes the idle keep-alive connections; requests in flight go on, and
  // their connections close once they are answered.
  void StopAccepting();
  // Waits until no connection is left or `ctx` ends; true when none is left. On an I/O thread it
  // does not wait (the connections it would wait for may need that thread).
  bool Drain(const core::Context& ctx);
  // Stops at once: no more accepting, every connection closed, every request's context ended.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::server
