// The session of one connection: reads its requests one after the other, runs the handler for
// each and writes the answers, until the client closes, a limit passes, a request cannot be
// served or the transport stops.
//
// What a session answers itself, without the handler: 400 for a request it cannot parse or whose
// target is not usable, 431 for a header block over 64 KiB, and, through the `refuse_body` hook, a
// body over kBodyLimit; after each of these the connection closes (after a refused body it first
// reads and drops what the client still sends, for a bounded time and amount, so that the answer
// is not lost to a reset). A request that says "Expect: 100-continue" is invited to send its body.
// The limits: the first request's header within the header limit from the accept, a keep-alive
// connection's next request beginning within the idle limit and its header within the header
// limit from there, a body within the body limit, an answer within the write limit. Beast stays in
// transport_session.cpp.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "src/logger/logger.hpp"
#include "src/server/internal/transport_conn.hpp"
#include "src/server/transport.hpp"

namespace glimpsor::server::transport {

// What sessions share; the transport owns it and outlives every session.
struct Sessions {
  const Transport::Hooks* hooks = nullptr;  // set before the first connection, read-only after
  Limits limits;
  std::shared_ptr<logger::Logger> log;  // may be null
  const std::atomic<bool>* stopping;    // once set, no connection waits for a next request
  // Called last, once the connection is closed.
  std::function<void(const std::shared_ptr<Conn>&)> ended;
};

// Logs (at DEBUG "connection closed") and counts a connection closed by a time limit or refused
// over the connection cap.
void Dropped(const Sessions& s, const std::string& remote, const std::string& kind);

// Serves connection `c` on its own loop until it ends, then closes it and calls `s.ended`.
asio::awaitable<void> Session(std::shared_ptr<Conn> c, const Sessions& s);

}  // namespace glimpsor::server::transport
