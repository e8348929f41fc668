// The transport's listeners: listen addresses as the settings give them, the listening socket for
// each, and the loop that accepts its connections.
//
// An address is "host:port": the host empty (every interface, IPv6 and IPv4 where the machine has
// IPv6), an address literal (IPv6 in brackets) or a name, resolved once to its first IPv4 address,
// else its first. Failures come back as the errors Serve returns ("glimpsor server unable to start
// listening on <addr>", wrapping "listen tcp <addr>: <cause>"; an address in use is an
// AddressInUseError). Asio stays in this header; Beast does not come in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/server/http.hpp"

namespace glimpsor::server::transport {

using tcp = asio::ip::tcp;

// A system error text in the usual lower-case form ("address already in use").
std::string ErrText(const boost::system::error_code& ec);
// An endpoint as "127.0.0.1:8080" or "[::1]:8080".
std::string EndpointText(const tcp::endpoint& ep);

// One listen address; `host` may be empty (every interface) and holds an IPv6 literal without its
// brackets.
struct ListenAddr {
  std::string host;
  std::uint16_t port = 0;
};

// Parses "host:port"; the failure is the cause alone ("missing port in address", "missing ']' in
// address", "too many colons in address", "unknown port").
errors::Result<ListenAddr> ParseListenAddr(const std::string& addr);

// Splits "a,b,c" on commas; every piece is kept as it is, empty ones too.
std::vector<std::string> SplitAddresses(const std::string& all);

// Parses, resolves, binds and listens on `addr` on the calling coroutine's executor.
asio::awaitable<errors::Result<std::shared_ptr<tcp::acceptor>>> OpenListener(
    const std::string& addr);

// What the accept loop hands on.
struct Accepting {
  // The loop the next connection goes to.
  std::function<asio::io_context&()> next_loop;
  // Takes an accepted connection (on its own loop's executor).
  std::function<void(tcp::socket)> admit;
  // Whether the transport is stopping: an accept failure is then the end, not a failure.
  std::function<bool()> stopping;
  // Gets the "listening on" line; may be null.
  std::shared_ptr<logger::Logger> log;
};

// Accepts connections on `acc` until it is closed (success) or fails for good (the failure, as
// "server error" wrapping "accept tcp <addr>: <cause>"). A temporary failure (no descriptors or
// memory left, an aborted connection) is retried after a pause that doubles up to a second. While
// it accepts, captures of the port it listens on are refused (such a capture would wait for the
// service itself).
asio::awaitable<errors::Status> Accept(tcp::acceptor& acc, const std::string& addr,
                                       const Accepting& to);

}  // namespace glimpsor::server::transport
