#include "src/server/hosts.hpp"

#include <arpa/inet.h>

#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

// The canonical text of IPv6 address `text`, or nullopt when it is none (a zone index included).
std::optional<std::string> CanonicalIPv6(std::string_view text) {
  const std::string copy(text);
  in6_addr addr;
  if (::inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &addr, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

bool Digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> HostOfHeader(std::string_view value) {
  value = core::TrimBlanks(value);
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !Digits(rest.substr(1)))) return std::nullopt;
    return CanonicalIPv6(value.substr(1, close - 1));
  }
  const std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    port = value.substr(colon + 1);
    value = value.substr(0, colon);
    if (!Digits(port)) return std::nullopt;  // a second colon among them
  }
  if (value.ends_with('.')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return core::Lower(value);
}

ServedHosts::ServedHosts(const std::vector<std::string>& names) : any_(names.empty()) {
  for (const std::string& name : names) {
    // A bare IPv6 address is the one form a setting may use that a Host value may not.
    std::optional<std::string> host = CanonicalIPv6(name);
    if (!host) host = HostOfHeader(name);
    if (host) names_.insert(*std::move(host));
  }
}

bool ServedHosts::Serves(std::string_view value) const {
  if (any_) return true;
  const std::optional<std::string> host = HostOfHeader(value);
  return host && names_.contains(*host);
}

}  // namespace glimpsor::server
