#include "src/server/client.hpp"

#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

std::string Capped(std::string_view name) {
  return std::string(name.substr(0, kMaxClientName));
}

// The peer's host: "127.0.0.1:5000" gives "127.0.0.1", "[::1]:5000" gives "::1"; an address
// without a port is returned as it is.
std::string_view HostOfPeer(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    const std::size_t close = remote_addr.find(']');
    if (close != std::string_view::npos) return remote_addr.substr(1, close - 1);
    return remote_addr;
  }
  // One colon separates the port; more than one is an IPv6 address without brackets or port.
  const std::size_t colon = remote_addr.find(':');
  if (colon == std::string_view::npos || remote_addr.find(':', colon + 1) != std::string_view::npos)
    return remote_addr;
  return remote_addr.substr(0, colon);
}

}  // namespace

std::string ClientName(std::string_view token_id, const Headers& header,
                       std::string_view client_header, std::string_view remote_addr) {
  if (!token_id.empty()) return Capped(token_id);
  if (!client_header.empty()) {
    // The first address of the header's first value: the proxy must set the header, not append to
    // it, or that first address would be whatever the client sent.
    const std::string value = header.Get(client_header);
    std::string_view first = core::TrimBlanks(std::string_view(value).substr(0, value.find(',')));
    if (!first.empty()) return Capped(first);
  }
  return Capped(HostOfPeer(remote_addr));
}

}  // namespace glimpsor::server
