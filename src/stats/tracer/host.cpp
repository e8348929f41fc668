/*
 * Finds an IPv4 address for this host by walking the interface list and taking the first usable
 * entry in list order. RecentHostIPv4 puts a one-second cache, shared by all threads, in front of
 * that walk.
 */
#include "src/stats/tracer/host.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace glimpsor::stats::tracer {
namespace {

std::uint32_t FromBytes(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

// The IPv4 form of an interface address, when it has one and is not a loopback address.
std::optional<std::uint32_t> NonLoopbackIPv4(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::uint8_t b[4];
    std::memcpy(b, &in->sin_addr, 4);
    // The address is in network byte order, so b[0] is the first octet; all of 127.x.x.x is
    // loopback.
    if (b[0] == 127) return std::nullopt;
    return FromBytes(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::uint8_t b[16];
    std::memcpy(b, &in6->sin6_addr, 16);
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return std::nullopt;  // no IPv4 form (::1 included)
    if (b[12] == 127) return std::nullopt;
    return FromBytes(b + 12);
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t HostIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::uint32_t out = 0;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;  // not a network address
    if (auto ip = NonLoopbackIPv4(a->ifa_addr)) {
      out = *ip;
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

std::uint32_t RecentHostIPv4() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static std::optional<Clock::time_point> looked_up;
  static std::uint32_t ip = 0;
  // Held during the lookup too, so threads arriving together wait for one walk instead of each
  // starting their own.
  std::lock_guard lock(mu);
  auto now = Clock::now();
  // A result of 0 is cached like any other, so a failed lookup is retried after a second.
  if (!looked_up || now - *looked_up >= std::chrono::seconds(1)) {
    ip = HostIPv4();
    looked_up = now;
  }
  return ip;
}

}  // namespace glimpsor::stats::tracer
