#include "src/server/internal/transport_conn.hpp"

#include <utility>

namespace glimpsor::server::transport {

using boost::system::error_code;

Limits::Limits(const config::Settings& s)
    : header{"header", s.server_header_timeout},
      body{"body", s.server_body_timeout},
      write{"write", s.server_write_timeout},
      idle{"idle", s.server_idle_timeout} {}

Conn::Conn(tcp::socket s, const core::Context& parent)
    : socket(std::move(s)), timer(socket.get_executor()) {
  std::tie(ctx, cancel) = core::Context::WithCancel(parent);
}

void Arm(const std::shared_ptr<Conn>& c, Limit l) {
  const std::uint64_t mine = ++c->arms;
  if (l.d <= std::chrono::nanoseconds::zero()) {
    c->limit = nullptr;
    return;
  }
  c->limit = l.name;
  // Moving the expiry ends the pending wait (its handler sees operation_aborted).
  c->timer.expires_after(l.d);
  c->timer.async_wait([c, mine](error_code ec) {
    // A wait that completed before the next Arm moved the expiry still runs: `arms` tells.
    if (ec || mine != c->arms || c->limit == nullptr || !c->socket.is_open()) return;
    c->expired = c->limit;
    c->limit = nullptr;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
}

void Disarm(const std::shared_ptr<Conn>& c) {
  // The pending wait stays: its handler finds no limit, and the next Arm replaces it.
  c->limit = nullptr;
}

void StopTimer(const std::shared_ptr<Conn>& c) {
  c->limit = nullptr;
  ++c->arms;
  c->timer.cancel();
}

void WatchForHangUp(const std::shared_ptr<Conn>& c, core::CancelFunc cancel) {
  c->watching = true;
  c->socket.async_wait(tcp::socket::wait_read, [c, cancel = std::move(cancel)](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    // Readable with nothing to read is the end of stream (or a reset); bytes waiting are the
    // client's next request.
    error_code aec;
    if (!ec && c->socket.available(aec) > 0 && !aec) return;
    cancel();
  });
}

}  // namespace glimpsor::server::transport
