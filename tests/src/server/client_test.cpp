// Who a capture is queued for: the token's identifier, the configured client header's first
// address, or the peer's address without its port; a header that is not configured is never
// believed, and the name is cut to its limit.
#include "src/server/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace glimpsor::server {
namespace {

// One ClientName call per row: the row gives the token identifier, the header setting, the
// request's headers and the peer address, and states the name expected back. Rows that fill in
// several sources fix which one wins, and rows that leave a source empty or unusable fix what
// comes next. The expectation is non-fatal and prints the row's name, so one run reports every
// failing row.
TEST(ClientName, TokenThenConfiguredHeaderThenPeerAddress) {
  // Has to stay longer than kMaxClientName, or the two rows built from it would no longer test the
  // cut.
  const std::string long_value(1000, 'x');
  struct Case {
    const char* name;
    std::string token_id;
    std::string client_header;  // the setting
    // Pairs rather than a map, so a row can repeat a header name and keep the order of its lines.
    std::vector<std::pair<std::string, std::string>> header;
    // IPv6 has brackets only when a port follows: "[::1]:5000" gives "::1", and a bare "::1" must
    // come back whole although it contains colons.
    std::string remote;
    std::string want;
  } cases[] = {
      {"token wins over header and address",
       "tok-7",
       "X-Forwarded-For",
       {{"X-Forwarded-For", "127.0.0.7"}},
       "127.0.0.1:4000",
       "tok-7"},
      {"token with tokens on and no header configured", "tok-7", "", {}, "127.0.0.1:4000", "tok-7"},
      {"first of several addresses, trimmed",
       "",
       "X-Forwarded-For",
       {{"X-Forwarded-For", " \t127.0.0.7 , 127.0.0.8, 127.0.0.9"}},
       "127.0.0.1:4000",
       "127.0.0.7"},
      {"header name in any case",
       "",
       "x-forwarded-for",
       {{"X-FORWARDED-FOR", "127.0.0.7"}},
       "127.0.0.1:4000",
       "127.0.0.7"},
      {"first of several header lines",
       "",
       "X-Forwarded-For",
       {{"X-Forwarded-For", "127.0.0.7"}, {"X-Forwarded-For", "127.0.0.8"}},
       "127.0.0.1:4000",
       "127.0.0.7"},
      {"another header",
       "",
       "X-Real-IP",
       {{"X-Real-IP", "127.0.0.5"}},
       "127.0.0.1:4000",
       "127.0.0.5"},
      {"configured header absent", "", "X-Forwarded-For", {}, "127.0.0.1:4000", "127.0.0.1"},
      {"configured header without a first address",
       "",
       "X-Forwarded-For",
       {{"X-Forwarded-For", " , 127.0.0.8"}},
       "127.0.0.1:4000",
       "127.0.0.1"},
      {"forged header ignored when none is configured",
       "",
       "",
       {{"X-Forwarded-For", "127.0.0.7"}},
       "127.0.0.1:4000",
       "127.0.0.1"},
      {"IPv6 peer", "", "", {}, "[::1]:5000", "::1"},
      {"IPv6 peer without port", "", "", {}, "::1", "::1"},
      {"IPv4 peer without port", "", "", {}, "127.0.0.1", "127.0.0.1"},
      {"no peer: the anonymous client", "", "", {}, "", ""},
      {"over-long header cut",
       "",
       "X-Forwarded-For",
       {{"X-Forwarded-For", long_value + ",x"}},
       "127.0.0.1:4000",
       std::string(kMaxClientName, 'x')},
      {"over-long token cut",
       long_value,
       "",
       {},
       "127.0.0.1:4000",
       std::string(kMaxClientName, 'x')},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so no header line carries over into the next one.
    Headers h;
    for (const auto& [n, v] : c.header)
      h.Add(n, v);
    EXPECT_EQ(ClientName(c.token_id, h, c.client_header, c.remote), c.want) << c.name;
  }
}

}  // namespace
}  // namespace glimpsor::server
