// Listen addresses as the settings give them: what parses into a host and a port, and the cause
// each malformed one fails with (the cause ends up in the failure Serve returns).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/server/internal/transport_listen.hpp"

namespace glimpsor::server::transport {
namespace {

TEST(ListenAddr, ParsesHostAndPortOrSaysWhyNot) {
  struct Case {
    std::string addr;
    std::string host;    // expected, when it parses
    std::uint16_t port;  // expected, when it parses
    std::string why;     // the failure's text; empty when it parses
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {":8080", "", 8080, ""},
      {"[::1]:0", "::1", 0, ""},
      {"[::]:65535", "::", 65535, ""},
      {"localhost:80", "localhost", 80, ""},
      {"localhost", "", 0, "missing port in address"},
      {"", "", 0, "missing port in address"},
      {"[::1:80", "", 0, "missing ']' in address"},
      {"::1:80", "", 0, "too many colons in address"},
      {"127.0.0.1:", "", 0, "unknown port"},
      {"127.0.0.1:http", "", 0, "unknown port"},
      {"127.0.0.1:65536", "", 0, "unknown port"},
      {"127.0.0.1:123456", "", 0, "unknown port"},
      {"127.0.0.1:-1", "", 0, "unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    errors::Result<ListenAddr> got = ParseListenAddr(c.addr);
    if (!c.why.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Reason(), c.why);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Reason();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(ListenAddr, SplitsAddressesOnCommasKeepingEmptyOnes) {
  struct Case {
    std::string all;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1:1", {"127.0.0.1:1"}},
      {"127.0.0.1:1,[::1]:2", {"127.0.0.1:1", "[::1]:2"}},
      {"a:1,,b:2", {"a:1", "", "b:2"}},
      {"", {""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitAddresses(c.all), c.want) << c.all;
}

}  // namespace
}  // namespace glimpsor::server::transport
