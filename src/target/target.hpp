// Which addresses a capture may reach.
//
// A Rule comes from the settings: the policy (`open` lets every http(s) address through, `public`
// only public internet addresses) and the allowed host names (when listed, only these may be the
// page's own host, and their addresses pass the `public` policy as well). The decision for one
// request is made on the host of its URL: a literal address is judged as it is, a name by every
// address it resolves to (one address that is not allowed refuses the request, and a name that
// does not resolve is refused too, so the browser never gets to pick an address we did not see).
//
// Under every policy, `open` included, the service never captures itself: a request whose port is
// one the service listens on and whose host is, or resolves to, an address of this machine
// (loopback, unspecified, or an address of one of its interfaces) is refused. Such a request would
// queue a job that waits for a worker while a worker waits for it; nested as deep as there are
// workers, no job could ever run. The rule carries the service's ports (Rule::ports): the ports
// its listen addresses name, and the ports the kernel chose for listen addresses with port 0,
// which the server records while it listens (ServicePort). Under `open` only a request to one of
// these ports is resolved, so ordinary captures cost nothing more.
//
// The address and host tests are pure functions. Names are looked up by the resolver of
// resolver.hpp, always within a bound: Check blocks the calling thread until its context ends at
// the latest; CheckPage waits, without blocking its thread, until the request's deadline at the
// latest. A lookup that fails or runs out of time refuses the request.
//
// Name resolution and DNS rebinding: a name is judged by the addresses the resolver gives this
// process. The page's own target is checked before it is queued and the request guard
// (src/browser/intercept) checks each request when the browser pauses it; the browser would then
// resolve the name again on its own, so those two checks alone leave open a name whose answers
// change in between (a short-lived record that first names a public address, then a private one).
// What closes it is the filtering proxy (proxy.hpp) every browser connects through while a rule
// applies: it resolves, judges and connects in one step, so the address a browser reaches is always
// one that was judged, whatever the name answers later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::target {

inline constexpr const char* kRefused = "target address is not allowed";

struct Rule {
  config::TargetPolicy policy = config::TargetPolicy::Open;
  std::vector<std::string> hosts;  // as configured: "name" or ".domain"
  // The ports the service listens on: a request to one of them on this machine is refused.
  std::vector<std::uint16_t> ports = {};
};

// The rule `settings` give, with the ports of the service's listen addresses
// (GLIMPSOR_SERVER_ADDRESS) and those recorded by the ServicePorts alive at the call.
Rule CurrentRule(const config::Settings& settings);

// Records, for as long as it lives, a port the service listens on that its settings do not name
// (a listen address with port 0, for which the kernel chose one). Thread-safe.
class ServicePort {
 public:
  explicit ServicePort(std::uint16_t port);
  ~ServicePort();
  ServicePort(const ServicePort&) = delete;
  ServicePort& operator=(const ServicePort&) = delete;

 private:
  std::uint16_t port_;
};

// True when the rule restricts more than the service's own ports, that is when every request
// needs to be checked (and every connection held by the filtering proxy).
bool Applies(const Rule& rule);

// True when `port` is one of the service's ports.
bool OwnPort(const Rule& rule, std::uint16_t port);

// True for a public internet address. Loopback, private, link-local, shared (CGNAT), unique-local,
// multicast, unspecified, broadcast, reserved, documentation and benchmarking ranges are not;
// IPv4 addresses carried inside IPv6 (mapped, compatible, NAT64, 6to4) are judged as IPv4.
bool PublicAddress(const boost::asio::ip::address& addr);

// The host of `url` as the browser sees it: letter case folded, percent-decoded, IPv6 brackets and
// one trailing dot removed. nullopt when `url` has no host.
std::optional<std::string> HostOf(std::string_view url);

// True when `host` (as HostOf gives it) is one of `hosts`: equal to an entry, or, for an entry with
// a leading ".", equal to the domain after the dot or one of its sub-domains.
bool HostListed(std::string_view host, const std::vector<std::string>& hosts);

// The port a request for `url` goes to: the explicit one, or the scheme's default (80 for http and
// ws, 443 for https and wss) when there is none or it is empty. nullopt when there is no authority,
// another scheme without an explicit port, or a port that is not a number from 1 to 65535.
std::optional<std::uint16_t> PortOf(std::string_view url);

// `host` as a literal address in the forms a browser reads as one: IPv6, dotted IPv4 and the short,
// octal, hexadecimal and single-number IPv4 forms ("127.1", "0x7f.0.0.1", "2130706433").
std::optional<boost::asio::ip::address> LiteralAddress(std::string_view host);

// What can be decided about `host` without resolving it: true (allowed), false (refused), or
// nullopt when its addresses decide. `page` is true for the page's own (main frame) host.
std::optional<bool> DecideByName(const Rule& rule, std::string_view host, bool page);

// The decision of the restricting policy for `host` once its addresses are known: every address
// public (an empty list is refused).
bool DecideByAddresses(const std::vector<boost::asio::ip::address>& addrs);

// True when `addr` is an address of this machine: loopback (127.0.0.0/8, ::1), unspecified
// (0.0.0.0, ::), or one of `local` (the interfaces' addresses). An IPv4-mapped IPv6 address is
// judged as its IPv4 address.
bool SelfAddress(const boost::asio::ip::address& addr,
                 const std::vector<boost::asio::ip::address>& local);

// True when a request to `addrs` at `port` would reach the service itself: the port is one of the
// rule's and one of the addresses is this machine's (SelfAddress with `local`).
bool SelfTarget(const Rule& rule, std::uint16_t port,
                const std::vector<boost::asio::ip::address>& addrs,
                const std::vector<boost::asio::ip::address>& local);

// The addresses of this machine's interfaces now (getifaddrs); empty when they cannot be read.
std::vector<boost::asio::ip::address> InterfaceAddresses();

// What can be decided about a request to `host`:`port` without resolving anything: true
// (allowed), false (refused), or nullopt when the addresses of `host` decide (a literal address
// stands for itself, a name must be looked up). Covers the policy, the host list and the
// service's own ports.
std::optional<bool> Decide(const Rule& rule, std::string_view host, std::uint16_t port, bool page);

// The decision for a request to `host`:`port` that Decide left open, once the addresses of `host`
// are known (an empty list is refused). Reads the interfaces' addresses when `port` is one of the
// service's.
bool DecideWith(const Rule& rule, std::string_view host, std::uint16_t port, bool page,
                const std::vector<boost::asio::ip::address>& addrs);

// The full decision for a request to `host`:`port`, looking the name up when needed; blocks until
// the lookup ends or `ctx` ends (which refuses the request).
bool Check(const core::Context& ctx, const Rule& rule, std::string_view host, std::uint16_t port,
           bool page);

// The image endpoint's check of a page target under `rule`: success when the target may be
// captured, else the InvalidParameter error to answer with (kRefused). A name is looked up
// without blocking the caller's thread, until `deadline` at the latest; the coroutine resumes on
// its own executor.
boost::asio::awaitable<errors::Status> CheckPage(Rule rule, std::string url,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace glimpsor::target
