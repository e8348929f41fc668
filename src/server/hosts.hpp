// The host names the service answers for (GLIMPSOR_SERVER_HOSTS), and the check of a request's
// Host header against them.
//
// A web page can make a browser send requests to any address, the user's own machine included, by
// giving its own name an address there (DNS rebinding); such requests still name the page's host in
// their Host header. A service that answers only for its own names refuses them.
//
// A Host value is a name or an address, then optionally ":" and a port of digits (any port is
// accepted). The name is compared without regard to letter case and without a final "."; an IPv6
// literal is written in brackets ("[::1]:15080") and compared in its canonical form, so every
// spelling of one address is one address. A value with anything else around the name (a second
// colon, a bracket left open, a port that is not digits) names no host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace glimpsor::server {

// The name a Host header value gives, as it is compared (lower case, no final ".", IPv6 literals
// canonical and without brackets); nullopt when the value names no host.
std::optional<std::string> HostOfHeader(std::string_view value);

class ServedHosts {
 public:
  // The names of the setting, each written as a Host value would give it (a port is ignored) or as
  // a bare IPv6 address; an empty list answers for every host. A listed name that names no host
  // matches nothing (a list of such names answers for none, never for all).
  explicit ServedHosts(const std::vector<std::string>& names);

  // Whether the list is empty, and every host served.
  bool Any() const { return any_; }
  // Whether a request with Host header `value` is one the service answers: always with an empty
  // list, else only when the value names a listed host.
  bool Serves(std::string_view value) const;

 private:
  bool any_;
  std::unordered_set<std::string> names_;
};

}  // namespace glimpsor::server
