// One accepted connection of the transport, its time limits and the watch for a client that hangs
// up while its request is handled.
//
// A connection lives on one event loop, run by one I/O thread: its session coroutine, its timer's
// handler, its hang-up watch and what is posted to it from elsewhere run there, one at a time, so
// nothing here locks. Only `idle` is read from other threads. At most one time limit runs on a
// connection at a time: Arm starts it (or replaces the running one), Disarm ends it, and a limit
// that passes closes the socket, which ends whatever read or write is pending, and is remembered in
// `expired`. Asio stays in this header; Beast does not come in.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/server/http.hpp"

namespace glimpsor::server::transport {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After a refused body: how long and how much of what the client still sends is read and dropped
// before the socket is closed.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr std::size_t kLingerBytes = 1 << 20;

// Which phase a time limit guards; the name is the metric kind "<name>_timeout" and the log data.
// A duration of zero or less is no limit.
struct Limit {
  const char* name;
  std::chrono::nanoseconds d;
};

// The connection time limits of the settings.
struct Limits {
  explicit Limits(const config::Settings& s);
  Limit header;
  Limit body;
  Limit write;
  Limit idle;
};

struct Conn {
  Conn(tcp::socket s, const core::Context& parent);
  tcp::socket socket;
  std::atomic<bool> idle{false};  // waiting for the next request (read by Stop on any thread)

  // Parent of the contexts of the connection's requests: each request's node registers on its own
  // connection's node, not on the one node that every connection shares.
  core::Context ctx;
  core::CancelFunc cancel;

  // The timer that enforces the running limit; its pending wait ends at the limit's deadline.
  asio::steady_timer timer;
  const char* limit = nullptr;    // the running limit, none while null
  std::uint64_t arms = 0;         // numbers the Arms: the handler of a replaced wait does nothing
  const char* expired = nullptr;  // the limit that closed the connection, if one did

  // The request being handled (0 between requests) and whether its hang-up watch is pending.
  std::uint64_t requests = 0;
  std::uint64_t handling = 0;
  bool watching = false;
};

// Starts (or restarts) the connection's time limit: when it passes before the next Arm, Disarm or
// StopTimer, the socket is closed and `expired` names the limit.
void Arm(const std::shared_ptr<Conn>& c, Limit l);
// Ends the running limit.
void Disarm(const std::shared_ptr<Conn>& c);
// Ends the running limit and the pending wait, so that its handler lets go of the connection.
void StopTimer(const std::shared_ptr<Conn>& c);

// Watches the socket for the client's end of stream while its request is handled, calling `cancel`
// when it comes; bytes of a pipelined request end the watch without effect. The session ends a
// pending watch with `socket.cancel()`.
void WatchForHangUp(const std::shared_ptr<Conn>& c, core::CancelFunc cancel);

}  // namespace glimpsor::server::transport
