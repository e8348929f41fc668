#include "src/target/target.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "lib/core/text.hpp"
#include "src/target/resolver.hpp"

namespace glimpsor::target {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

// An IPv4 range given as its first address (host order) and prefix length.
struct Range4 {
  std::uint32_t first;
  int bits;
  bool Contains(std::uint32_t a) const {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == first;
  }
};

constexpr std::uint32_t V4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Every IPv4 range that is not the public internet.
constexpr Range4 kNotPublic4[] = {
    {V4(0, 0, 0, 0), 8},        // "this network", including the unspecified address
    {V4(10, 0, 0, 0), 8},       // private
    {V4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {V4(127, 0, 0, 0), 8},      // loopback
    {V4(169, 254, 0, 0), 16},   // link-local, cloud metadata services
    {V4(172, 16, 0, 0), 12},    // private
    {V4(192, 0, 0, 0), 24},     // protocol assignments
    {V4(192, 0, 2, 0), 24},     // documentation
    {V4(192, 168, 0, 0), 16},   // private
    {V4(198, 18, 0, 0), 15},    // benchmarking
    {V4(198, 51, 100, 0), 24},  // documentation
    {V4(203, 0, 113, 0), 24},   // documentation
    {V4(224, 0, 0, 0), 4},      // multicast
    {V4(240, 0, 0, 0), 4},      // reserved, broadcast
};

bool Public4(std::uint32_t a) {
  for (const auto& r : kNotPublic4) {
    if (r.Contains(a)) return false;
  }
  return true;
}

std::uint32_t Embedded4(const asio::ip::address_v6::bytes_type& b, std::size_t at) {
  return V4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

bool Public6(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  if (a.is_v4_mapped()) return Public4(Embedded4(b, 12));
  // NAT64 well-known prefix 64:ff9b::/96 reaches the IPv4 address in its last 32 bits.
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(kNat64), std::end(kNat64), b.begin())) {
    return Public4(Embedded4(b, 12));
  }
  // Outside global unicast 2000::/3 nothing is public: unspecified, loopback, IPv4-compatible,
  // unique-local fc00::/7, link-local fe80::/10, site-local, multicast ff00::/8, local NAT64.
  if ((b[0] & 0xe0) != 0x20) return false;
  // 2001::/23: protocol assignments (Teredo 2001::/32 among them); 2001:db8::/32 and 3fff::/20:
  // documentation.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;
  // 6to4 2002::/16 carries the IPv4 address of its relay in bits 16 to 48.
  if (b[0] == 0x20 && b[1] == 0x02) return Public4(Embedded4(b, 2));
  return true;
}

errors::Error Refusal() {
  return errors::New(errors::ErrInvalidParameter, kRefused);
}

// The ports a listen address list ("host:port,host:port") names, port 0 left out. A piece that
// names no port is skipped: the server refuses to start on it.
std::vector<std::uint16_t> PortsOf(const std::string& addrs) {
  std::vector<std::uint16_t> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = addrs.find(',', from);
    std::string_view piece(addrs.data() + from,
                           (comma == std::string::npos ? addrs.size() : comma) - from);
    if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = piece.substr(colon + 1);
      if (!port.empty() && port.size() <= 5 &&
          port.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long n = std::stoul(std::string(port));
        if (n > 0 && n <= 65535) out.push_back(static_cast<std::uint16_t>(n));
      }
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// Ports recorded by live ServicePorts, with how many record each.
std::mutex recorded_mu;
std::map<std::uint16_t, int> recorded;

}  // namespace

Rule CurrentRule(const config::Settings& settings) {
  Rule r;
  r.policy = settings.target_policy;
  for (const auto& h : settings.target_hosts) {
    std::string e = core::Lower(h);
    if (e.size() > 1 && e.back() == '.') e.pop_back();
    if (!e.empty() && e != ".") r.hosts.push_back(std::move(e));
  }
  r.ports = PortsOf(settings.server_address);
  {
    std::lock_guard lock(recorded_mu);
    for (const auto& [port, n] : recorded)
      r.ports.push_back(port);
  }
  std::sort(r.ports.begin(), r.ports.end());
  r.ports.erase(std::unique(r.ports.begin(), r.ports.end()), r.ports.end());
  return r;
}

ServicePort::ServicePort(std::uint16_t port) : port_(port) {
  std::lock_guard lock(recorded_mu);
  ++recorded[port_];
}

ServicePort::~ServicePort() {
  std::lock_guard lock(recorded_mu);
  if (--recorded[port_] <= 0) recorded.erase(port_);
}

bool Applies(const Rule& rule) {
  return rule.policy != config::TargetPolicy::Open || !rule.hosts.empty();
}

bool OwnPort(const Rule& rule, std::uint16_t port) {
  return std::find(rule.ports.begin(), rule.ports.end(), port) != rule.ports.end();
}

bool PublicAddress(const address& addr) {
  if (addr.is_v4()) return Public4(addr.to_v4().to_uint());
  return Public6(addr.to_v6());
}

std::optional<std::string> HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string host;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      host = core::Lower(u->host());
      break;
    default:
      return std::nullopt;
  }
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

bool HostListed(std::string_view host, const std::vector<std::string>& hosts) {
  for (std::string_view e : hosts) {
    if (e.empty()) continue;
    if (e.front() != '.') {
      if (host == e) return true;
      continue;
    }
    std::string_view domain = e.substr(1);
    if (host == domain) return true;
    // A sub-domain ends with ".domain" and has a label before it.
    if (host.size() > e.size() && host.ends_with(e)) return true;
  }
  return false;
}

std::optional<std::uint16_t> PortOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  // An empty port ("http://h:/") is the scheme's default, as the browser reads it.
  if (u->has_port() && !u->port().empty()) {
    std::string_view port = u->port();
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  std::string scheme = core::Lower(u->scheme());
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<address> LiteralAddress(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string h(host);
  if (h.find(':') != std::string::npos) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v6(h, ec);
    if (ec) return std::nullopt;
    return address(a);
  }
  // inet_aton reads the same shorthand forms as the browser's URL parser; it would also stop at
  // a blank, so anything but digits, hex letters, "x" and dots is a name.
  if (h.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
  in_addr in{};
  if (::inet_aton(h.c_str(), &in) == 0) return std::nullopt;
  return address(asio::ip::address_v4(ntohl(in.s_addr)));
}

std::optional<bool> DecideByName(const Rule& rule, std::string_view host, bool page) {
  bool listed = HostListed(host, rule.hosts);
  if (page && !rule.hosts.empty() && !listed) return false;
  if (rule.policy == config::TargetPolicy::Open) return true;
  if (listed) return true;
  if (auto a = LiteralAddress(host)) return PublicAddress(*a);
  return std::nullopt;
}

bool DecideByAddresses(const std::vector<address>& addrs) {
  if (addrs.empty()) return false;
  for (const auto& a : addrs) {
    if (!PublicAddress(a)) return false;
  }
  return true;
}

bool SelfAddress(const address& addr, const std::vector<address>& local) {
  // A socket reaches an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address.
  address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    // Linux delivers 0.0.0.0 to this machine, like the rest of 127.0.0.0/8.
    if (a.to_v4().to_uint() == 0 || (a.to_v4().to_uint() >> 24) == 127) return true;
  } else if (a.is_loopback() || a.is_unspecified()) {
    return true;
  }
  for (const auto& l : local) {
    if (l.is_v6() && a.is_v6()) {
      // Compared without the scope: a link-local address names this machine on any interface.
      if (l.to_v6().to_bytes() == a.to_v6().to_bytes()) return true;
    } else if (l == a) {
      return true;
    }
  }
  return false;
}

bool SelfTarget(const Rule& rule, std::uint16_t port, const std::vector<address>& addrs,
                const std::vector<address>& local) {
  if (!OwnPort(rule, port)) return false;
  return std::any_of(addrs.begin(), addrs.end(),
                     [&](const address& a) { return SelfAddress(a, local); });
}

std::vector<address> InterfaceAddresses() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<bool> Decide(const Rule& rule, std::string_view host, std::uint16_t port, bool page) {
  std::optional<bool> by_name = DecideByName(rule, host, page);
  if (by_name == false) return false;
  // A request to one of the service's ports is allowed only once its addresses are known not to
  // be this machine's, whatever the policy and the host list say.
  if (OwnPort(rule, port)) return std::nullopt;
  return by_name;
}

bool DecideWith(const Rule& rule, std::string_view host, std::uint16_t port, bool page,
                const std::vector<address>& addrs) {
  if (addrs.empty()) return false;
  if (OwnPort(rule, port) && SelfTarget(rule, port, addrs, InterfaceAddresses())) return false;
  if (auto by_name = DecideByName(rule, host, page)) return *by_name;
  return DecideByAddresses(addrs);
}

bool Check(const core::Context& ctx, const Rule& rule, std::string_view host, std::uint16_t port,
           bool page) {
  if (auto d = Decide(rule, host, port, page)) return *d;
  if (auto a = LiteralAddress(host)) return DecideWith(rule, host, port, page, {*a});
  Lookup found = Resolver::Shared().Resolve(ctx, std::string(host));
  return found.Ok() && DecideWith(rule, host, port, page, *found);
}

asio::awaitable<errors::Status> CheckPage(Rule rule, std::string url,
                                          std::chrono::steady_clock::time_point deadline) {
  // 0 for a target without a usable port: it cannot be one of the service's.
  const std::uint16_t port = PortOf(url).value_or(0);
  // Under the open policy only a target on one of the service's own ports needs a look.
  if (!Applies(rule) && !OwnPort(rule, port)) co_return errors::Status();
  auto host = HostOf(url);
  if (!host) co_return Refusal();
  if (auto d = Decide(rule, *host, port, true)) {
    if (*d) co_return errors::Status();
    co_return Refusal();
  }
  std::vector<address> addrs;
  if (auto a = LiteralAddress(*host)) {
    addrs.push_back(*a);
  } else {
    Lookup found = co_await Resolver::Shared().Resolve(*host, deadline);
    if (!found.Ok()) co_return Refusal();
    addrs = std::move(*found);
  }
  if (DecideWith(rule, *host, port, true, addrs)) co_return errors::Status();
  co_return Refusal();
}

}  // namespace glimpsor::target
