// Which addresses a capture may reach.
//
// A Rule comes from the settings: the policy (`open` lets every http(s) address through, `public`
// only public internet addresses) and the allowed host names (when listed, only these may be the
// page's own host, and their addresses pass the `public` policy as well). The decision for one
// request is made on the host of its URL: a literal address is judged as it is, a name by every
// address it resolves to (one address that is not allowed refuses the request, and a name that
// does not resolve is refused too, so the browser never gets to pick an address we did not see).
//
// The address and host tests are pure functions; Check resolves names with the system resolver
// and blocks while it does; CheckPage resolves without blocking the calling coroutine's thread.
//
// Name resolution and DNS rebinding: a name is judged by the addresses the system resolver gives
// this process. The page's own target is checked before it is queued and the request guard
// (src/browser/intercept) checks each request when the browser pauses it; the browser would then
// resolve the name again on its own, so those two checks alone leave open a name whose answers
// change in between (a short-lived record that first names a public address, then a private one).
// What closes it is the filtering proxy (proxy.hpp) every browser connects through while a rule
// applies: it resolves, judges and connects in one step, so the address a browser reaches is always
// one that was judged, whatever the name answers later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.hpp"
#include "src/errors/error.hpp"

namespace glimpsor::target {

inline constexpr const char* kRefused = "target address is not allowed";

struct Rule {
  config::TargetPolicy policy = config::TargetPolicy::Open;
  std::vector<std::string> hosts;  // as configured: "name" or ".domain"
};

// The rule the settings give now (read afresh on every call).
Rule CurrentRule();

// True when the rule restricts anything, that is when requests need to be checked at all.
bool Applies(const Rule& rule);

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

// `host` as a literal address in the forms a browser reads as one: IPv6, dotted IPv4 and the short,
// octal, hexadecimal and single-number IPv4 forms ("127.1", "0x7f.0.0.1", "2130706433").
std::optional<boost::asio::ip::address> LiteralAddress(std::string_view host);

// What can be decided about `host` without resolving it: true (allowed), false (refused), or
// nullopt when its addresses decide. `page` is true for the page's own (main frame) host.
std::optional<bool> DecideByName(const Rule& rule, std::string_view host, bool page);

// The decision for `host` once its addresses are known (an empty list is refused).
bool DecideByAddresses(const std::vector<boost::asio::ip::address>& addrs);

// The full decision for `host`, resolving it with the system resolver when needed (blocks).
bool Check(const Rule& rule, std::string_view host, bool page);

// The image endpoint's check of a page target under the current rule: nullopt when the target may
// be captured, else the InvalidParameter error to answer with. Resolution runs off the caller's
// thread; the coroutine resumes on its own executor.
boost::asio::awaitable<std::optional<errors::Error>> CheckPage(std::string url);

}  // namespace glimpsor::target
