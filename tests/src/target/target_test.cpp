// The target policy as pure functions: address classes, host forms, the host list and the
// decision before and after resolution. No address here is ever handed to a socket or a browser.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "src/target/target.hpp"
#include "tests/support/testing/env.hpp"

namespace glimpsor::target {
namespace {

using boost::asio::ip::make_address;
using config::TargetPolicy;

TEST(Target, ClassifiesAddresses) {
  struct Case {
    const char* addr;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4 public
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"93.184.216.34", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"223.255.255.255", true},
      {"169.253.255.255", true},
      // IPv4 not public
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.0.0.2", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"169.254.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"192.0.0.170", false},
      // IPv6 public
      {"2606:4700:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"2a00:1450:4001::1", true},
      // IPv6 not public
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"ff05::2", false},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},  // Teredo
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},  // IPv4-compatible: deprecated, never public
      {"100::1", false},
      // IPv4 inside IPv6: judged as the IPv4 address
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", true},
      {"2002:7f00:1::1", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:808:808::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicAddress(make_address(c.addr)), c.is_public) << c.addr;
  }
}

TEST(Target, ReadsLiteralAddressesInEveryFormABrowserAccepts) {
  struct Case {
    const char* host;
    const char* addr;  // nullptr: a name, not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"169.254.43518", "169.254.169.254"},
      {"::1", "::1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"localhost", nullptr},
      {"example.com", nullptr},
      {"1.2.3.4.5", nullptr},
      {"deadbeef", nullptr},
      {"127.0.0.1 x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = LiteralAddress(c.host);
    if (c.addr == nullptr) {
      EXPECT_FALSE(a) << c.host;
    } else {
      ASSERT_TRUE(a) << c.host;
      EXPECT_EQ(*a, make_address(c.addr)) << c.host;
    }
  }
}

TEST(Target, TakesTheHostAsTheBrowserSeesIt) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: no host
  };
  const Case cases[] = {
      {"http://Example.COM/x", "example.com"},
      {"https://example.com.:8443/", "example.com"},
      {"http://user:pw@example.com/", "example.com"},
      {"http://[::1]:8080/", "::1"},
      {"http://[::FFFF:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://127.0.0.1:80/", "127.0.0.1"},
      {"http://%6c%6fcalhost/", "localhost"},
      {"ws://localhost:1/socket", "localhost"},
      {"data:text/plain,hi", nullptr},
      {"http:///path", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto h = HostOf(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(h) << c.url << " gave " << h.value_or("");
    } else {
      ASSERT_TRUE(h) << c.url;
      EXPECT_EQ(*h, c.host) << c.url;
    }
  }
}

TEST(Target, MatchesListedHostsAndTheirSubDomains) {
  const std::vector<std::string> hosts = {"localhost", ".example.com"};
  struct Case {
    const char* host;
    bool listed;
  };
  const Case cases[] = {
      {"localhost", true},         {"sub.localhost", false},  {"example.com", true},
      {"a.example.com", true},     {"a.b.example.com", true}, {"badexample.com", false},
      {"example.com.evil", false}, {"localhost.evil", false}, {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostListed(c.host, hosts), c.listed) << c.host;
  }
  EXPECT_FALSE(HostListed("example.com", {}));
}

TEST(Target, DecidesByNameWhereItCanAndByEveryAddressOtherwise) {
  const Rule open{TargetPolicy::Open, {}};
  const Rule open_listed{TargetPolicy::Open, {"localhost", ".example.com"}};
  const Rule pub{TargetPolicy::Public, {}};
  const Rule pub_listed{TargetPolicy::Public, {"localhost"}};
  struct Case {
    const Rule* rule;
    const char* host;
    bool page;
    std::optional<bool> decision;
  };
  const Case cases[] = {
      {&open, "127.0.0.1", true, true},
      {&open, "anything.invalid", false, true},
      // The host list binds only the page's own host.
      {&open_listed, "a.example.com", true, true},
      {&open_listed, "other.com", true, false},
      {&open_listed, "127.0.0.1", true, false},
      {&open_listed, "127.0.0.1", false, true},
      // Literal addresses decide at once under the public policy.
      {&pub, "127.0.0.1", true, false},
      {&pub, "127.1", false, false},
      {&pub, "2130706433", true, false},
      {&pub, "169.254.169.254", false, false},
      {&pub, "::ffff:7f00:1", true, false},
      {&pub, "8.8.8.8", true, true},
      {&pub, "example.com", true, std::nullopt},
      // A listed host is allowed whatever it resolves to; others are judged as usual.
      {&pub_listed, "localhost", true, true},
      {&pub_listed, "localhost", false, true},
      {&pub_listed, "127.0.0.1", true, false},
      {&pub_listed, "127.0.0.2", false, false},
      {&pub_listed, "8.8.8.8", false, true},
      {&pub_listed, "8.8.8.8", true, false},
      {&pub_listed, "example.com", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideByName(*c.rule, c.host, c.page), c.decision)
        << c.host << (c.page ? " as page" : " as subresource");
  }

  using A = std::vector<boost::asio::ip::address>;
  EXPECT_TRUE(DecideByAddresses(A{make_address("8.8.8.8"), make_address("2001:4860::1")}));
  EXPECT_FALSE(DecideByAddresses(A{make_address("8.8.8.8"), make_address("10.0.0.1")}))
      << "one address that is not public refuses the name";
  EXPECT_FALSE(DecideByAddresses(A{})) << "a name without addresses is refused";
}

TEST(Target, ResolvesNamesOnlyWhenTheRuleNeedsIt) {
  const Rule pub{TargetPolicy::Public, {}};
  // localhost resolves to loopback on every machine; a reserved name resolves to nothing.
  EXPECT_FALSE(Check(pub, "localhost", true));
  EXPECT_FALSE(Check(pub, "nothing.invalid", false));
  EXPECT_TRUE(Check(Rule{TargetPolicy::Public, {"localhost"}}, "localhost", true));
  EXPECT_TRUE(Check(Rule{}, "nothing.invalid", true));
}

TEST(Target, ReadsTheRuleFromTheSettings) {
  {
    testing::ScopedEnv policy("GLIMPSOR_TARGET_POLICY", "public");
    testing::ScopedEnv hosts("GLIMPSOR_TARGET_HOSTS", "LocalHost., .Example.com ,,");
    Rule r = CurrentRule();
    EXPECT_EQ(r.policy, TargetPolicy::Public);
    EXPECT_EQ(r.hosts, (std::vector<std::string>{"localhost", ".example.com"}));
    EXPECT_TRUE(Applies(r));
  }
  testing::ScopedEnv policy("GLIMPSOR_TARGET_POLICY", "");
  testing::ScopedEnv hosts("GLIMPSOR_TARGET_HOSTS", "");
  EXPECT_FALSE(Applies(CurrentRule()));
}

}  // namespace
}  // namespace glimpsor::target
