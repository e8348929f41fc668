#include "src/target/target.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>

#include "lib/core/text.hpp"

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

}  // namespace

Rule CurrentRule() {
  Rule r;
  r.policy = config::GetTargetPolicy();
  for (const auto& h : config::TargetHosts()) {
    std::string e = core::Lower(h);
    if (e.size() > 1 && e.back() == '.') e.pop_back();
    if (!e.empty() && e != ".") r.hosts.push_back(std::move(e));
  }
  return r;
}

bool Applies(const Rule& rule) {
  return rule.policy != config::TargetPolicy::Open || !rule.hosts.empty();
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

bool Check(const Rule& rule, std::string_view host, bool page) {
  if (auto d = DecideByName(rule, host, page)) return *d;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  std::vector<address> addrs;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      addrs.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
      addrs.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return DecideByAddresses(addrs);
}

asio::awaitable<std::optional<errors::Error>> CheckPage(std::string url) {
  Rule rule = CurrentRule();
  if (!Applies(rule)) co_return std::nullopt;
  auto host = HostOf(url);
  if (!host) co_return Refusal();
  if (auto d = DecideByName(rule, *host, true)) {
    if (*d) co_return std::nullopt;
    co_return Refusal();
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(*host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Refusal();
  std::vector<address> addrs;
  for (const auto& e : results)
    addrs.push_back(e.endpoint().address());
  if (DecideByAddresses(addrs)) co_return std::nullopt;
  co_return Refusal();
}

}  // namespace glimpsor::target
