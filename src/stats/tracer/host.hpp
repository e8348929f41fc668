// The host's IPv4 address, for the local endpoint of Zipkin records.
#pragma once

#include <cstdint>

namespace glimpsor::stats::tracer {

// The first non-loopback interface address with an IPv4 form (an IPv4 address, or an IPv4-mapped
// IPv6 one), as a big-endian number: a.b.c.d gives a<<24 | b<<16 | c<<8 | d. 0 when the interfaces
// cannot be listed or none qualifies.
std::uint32_t HostIPv4();

// HostIPv4 as looked up at most once a second: listing the interfaces costs a round of netlink
// calls, and every finished span needs the address.
std::uint32_t RecentHostIPv4();

}  // namespace glimpsor::stats::tracer
