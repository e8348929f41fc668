// Who a capture is queued for: the name the pool's fair queue gives each client its turn under
// (src/pool/pool.hpp).
//
// The name is, in this order: the identifier of the access token the request was authenticated
// with, when tokens are in use; else the first address of the client header the service is
// configured with (GLIMPSOR_CLIENT_HEADER, set by a trusted proxy: "X-Forwarded-For" counts its
// first comma-separated address, blanks trimmed), when the request has one; else the peer's
// address without its port. A header the service is not configured with is never read, so a
// client talking to the service directly cannot pose as another by sending one. The name is a
// key only (never logged, never a metric) and is cut to kMaxClientName bytes, so an outsized
// header cannot make an outsized key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/server/http.hpp"

namespace glimpsor::server {

inline constexpr std::size_t kMaxClientName = 256;

// The client named as above. `token_id` is the matched token's (non-secret) identifier, empty
// when tokens are off; `client_header` the configured header's name, empty for none;
// `remote_addr` the peer as host:port ("[::1]:5000" for IPv6).
std::string ClientName(std::string_view token_id, const Headers& header,
                       std::string_view client_header, std::string_view remote_addr);

}  // namespace glimpsor::server
