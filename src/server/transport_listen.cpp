/*
 * Turns configured listen addresses into open acceptors and runs the accept loop on them.
 * SplitAddresses cuts the configured list, OpenListener takes one entry through ParseListenAddr,
 * Resolve and OpenAcceptor, and Accept then hands each new socket to the admit callback until the
 * transport stops or a lasting error occurs. Failures travel as returned errors, since the
 * asynchronous calls here use kNoThrow.
 */
#include "src/server/internal/transport_listen.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>

#include "src/errors/error.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server::transport {
namespace {

using boost::system::error_code;
// Makes co_await give back the error code as the first element of a tuple instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The failure of listening on `addr`, as Serve returns it.
errors::Err ListenFailure(const std::string& addr, const std::string& cause, bool in_use = false) {
  std::string text = "listen tcp " + addr + ": " + cause;
  // An address in use gets an error type of its own, so it differs from other failures by more
  // than its text.
  errors::Err inner = in_use ? std::make_shared<const errors::AddressInUseError>(std::move(text))
                             : errors::Plain(std::move(text));
  return errors::Share(errors::Wrap(inner, errors::ErrServer,
                                    "glimpsor server unable to start listening on " + addr));
}

// Opens, binds and listens on `ep`.
error_code OpenAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  // With v6_only off, a socket on the IPv6 wildcard takes IPv4 clients too, so one listener serves
  // both families. The option has to be set before bind.
  if (ep.address().is_v6() && ep.address().is_unspecified())
    acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Accept failures that pass: the listener tries again after a pause.
bool TemporaryAcceptError(const error_code& ec) {
  // ENFILE, the system-wide file table being full, is compared by number; no_descriptors is the
  // limit of the process.
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// The endpoint to listen on for `la` (see the header for the rules).
asio::awaitable<errors::Result<tcp::endpoint>> Resolve(const std::string& addr,
                                                       const ListenAddr& la) {
  error_code ec;
  if (la.host.empty()) co_return tcp::endpoint(tcp::v6(), la.port);
  if (auto ip = asio::ip::make_address(la.host, ec); !ec) co_return tcp::endpoint(ip, la.port);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(la.host, std::to_string(la.port),
                                                        tcp::resolver::numeric_service, kNoThrow);
  if (rec || results.empty()) co_return ListenFailure(addr, "lookup " + la.host + ": no such host");
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  co_return results.begin()->endpoint();
}

}  // namespace

std::string ErrText(const error_code& ec) {
  std::string m = ec.message();
  // The message is appended after a prefix such as "bind: ", hence the small first letter. The
  // cast matters because tolower is undefined for negative char values.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

errors::Result<ListenAddr> ParseListenAddr(const std::string& addr) {
  // The last colon splits host from port: [::1]:80 gives ::1 and 80, and :80 gives an empty host,
  // meaning every interface. An unbracketed ::1:80 is refused, since its host part still holds
  // colons.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Plain("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return errors::Plain("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return errors::Plain("too many colons in address");
  }
  // Length and digits are tested first, so stoul cannot throw; 70000 passes both and falls to the
  // range test. Port 0 is accepted and leaves the choice to the kernel.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return errors::Plain("unknown port");
  return ListenAddr{host, static_cast<std::uint16_t>(std::stoul(port))};
}

std::vector<std::string> SplitAddresses(const std::string& all) {
  std::vector<std::string> addrs;
  for (std::size_t from = 0;;) {
    std::size_t comma = all.find(',', from);
    // At the last entry comma is npos and substr stops at the end of the text. Entries are neither
    // trimmed nor dropped when empty.
    addrs.push_back(all.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return addrs;
}

asio::awaitable<errors::Result<std::shared_ptr<tcp::acceptor>>> OpenListener(
    const std::string& addr) {
  errors::Result<ListenAddr> la = ParseListenAddr(addr);
  if (!la) co_return ListenFailure(addr, la.Reason());
  errors::Result<tcp::endpoint> ep = co_await Resolve(addr, *la);
  if (!ep) co_return ep.Failure();
  auto acc = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  error_code ec = OpenAcceptor(*acc, *ep);
  if (ec == asio::error::address_family_not_supported && la->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    error_code ignored;
    acc->close(ignored);
    ec = OpenAcceptor(*acc, tcp::endpoint(tcp::v4(), la->port));
  }
  if (ec) {
    // An acceptor that is still open got its socket, so a later step failed.
    const char* step = acc->is_open() ? "bind" : "socket";
    co_return ListenFailure(addr, std::string(step) + ": " + ErrText(ec),
                            ec == asio::error::address_in_use);
  }
  co_return acc;
}

asio::awaitable<errors::Status> Accept(tcp::acceptor& acc, const std::string& addr,
                                       const Accepting& to) {
  error_code ec;
  // The port the kernel chose for a configured port 0 included.
  const target::ServicePort own_port(acc.local_endpoint(ec).port());
  if (to.log)
    to.log->Printf("glimpsor server listening on {}", EndpointText(acc.local_endpoint(ec)));
  // Successive temporary failures wait 5, 10, 20 and so on to 640 ms, then 1000 ms; one accepted
  // connection starts the series again.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [aec, sock] = co_await acc.async_accept(to.next_loop(), kNoThrow);
    if (!aec) {
      backoff = std::chrono::milliseconds(0);
      to.admit(std::move(sock));
      continue;
    }
    // Tested before the temporary errors, so a failure during shutdown ends the loop without an
    // error.
    if (to.stopping() || aec == asio::error::operation_aborted ||
        aec == asio::error::bad_descriptor)
      co_return errors::Status();  // the transport was closed
    if (!TemporaryAcceptError(aec)) {
      co_return errors::Share(
          errors::Wrap(errors::Plain("accept tcp " + addr + ": " + ErrText(aec)), errors::ErrServer,
                       "server error"));
    }
    // Temporary: try again after a growing pause, as long as the listener stays open.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    // Closing the acceptor does not end this pause; the next accept reports it.
    asio::steady_timer t(acc.get_executor(), backoff);
    co_await t.async_wait(kNoThrow);
  }
}

}  // namespace glimpsor::server::transport
