// The target policy as pure functions: address classes, host forms and ports, the host list, the
// addresses of this machine and the decision before and after resolution (the service's own ports
// included). No address here is ever handed to a socket or a browser; the only names looked up are
// localhost (the hosts file) and a reserved name.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/target/target.hpp"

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
  // make_address throws on text it cannot parse, so a mistyped row ends the test with an exception
  // instead of passing as "not public".
  for (const auto& c : cases) {
    EXPECT_EQ(PublicAddress(make_address(c.addr)), c.is_public) << c.addr;
  }
}

// LiteralAddress must read a host as the browser would. A numeric form it took for a name would
// miss the decision made at once for literals and go to name lookup instead.
TEST(Target, ReadsLiteralAddressesInEveryFormABrowserAccepts) {
  struct Case {
    const char* host;
    const char* addr;  // nullptr: a name, not an address
  };
  // The last part of a short form fills all the bytes that remain: in 169.254.43518 the number is
  // 0xa9fe, giving 169.254 again, and 127.1 gives 127.0.0.1. 2130706433, 0x7f000001 and
  // 017700000001 are one 32-bit value in decimal, hex and octal. deadbeef has no 0x and so stays a
  // name, as does a host of five parts. A mapped address stays IPv6 here; unwrapping it is left to
  // the classification.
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
      // ASSERT rather than EXPECT, since the next line dereferences the optional. A failure here
      // leaves the whole test, so the rows after it are not run.
      ASSERT_TRUE(a) << c.host;
      EXPECT_EQ(*a, make_address(c.addr)) << c.host;
    }
  }
}

// HostOf gives the one spelling the other checks compare: lower case, percent escapes decoded
// (%6c%6f is "lo"), and user info, port, brackets and the final dot gone. HostListed and
// LiteralAddress are tested on hosts in this form, so a spelling left as it was could slip past a
// list entry or an address check.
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

// An entry with a leading dot matches the domain itself and names at any depth below it; one
// without matches that exact host alone. badexample.com guards the label boundary: it ends in
// "example.com" but not in ".example.com".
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

// The decision has three values: true allows, false refuses, and nullopt means the name alone does
// not settle it and DecideByAddresses must see what it resolves to.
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
  // Whole optionals are compared. Testing one as a bool would only ask whether it holds a value,
  // and a refusal, which holds false, would count as true.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideByName(*c.rule, c.host, c.page), c.decision)
        << c.host << (c.page ? " as page" : " as subresource");
  }

  using A = std::vector<boost::asio::ip::address>;
  EXPECT_TRUE(DecideByAddresses(A{make_address("8.8.8.8"), make_address("2001:4860::1")}));
  EXPECT_FALSE(DecideByAddresses(A{make_address("8.8.8.8"), make_address("10.0.0.1")}))
      << "one address that is not public refuses the name";
  // "Every address is public" holds trivially for an empty list, so the empty case has to be
  // refused in its own right.
  EXPECT_FALSE(DecideByAddresses(A{})) << "a name without addresses is refused";
}

// Check runs the whole path: decision by name and port, then lookup where that leaves it open,
// then the verdict on the addresses. The last argument tells whether the host is the page's own.
TEST(Target, ResolvesNamesOnlyWhenTheRuleNeedsIt) {
  const Rule pub{TargetPolicy::Public, {}};
  const auto ctx = core::Context::Background();
  // localhost resolves to loopback on every machine; a reserved name resolves to nothing.
  EXPECT_FALSE(Check(ctx, pub, "localhost", 80, true));
  EXPECT_FALSE(Check(ctx, pub, "nothing.invalid", 80, false));
  EXPECT_TRUE(Check(ctx, Rule{TargetPolicy::Public, {"localhost"}}, "localhost", 80, true));
  // This name has no addresses, so allowing it shows that a default rule does not rest its answer
  // on a lookup.
  EXPECT_TRUE(Check(ctx, Rule{}, "nothing.invalid", 80, true));
  // The service's own port on this machine is refused whatever the policy and the host list say.
  EXPECT_FALSE(Check(ctx, Rule{TargetPolicy::Open, {}, {8123}}, "localhost", 8123, true));
  // Being listed would settle this host by name alone; the service's port takes that shortcut away
  // and makes the loopback address count.
  EXPECT_FALSE(
      Check(ctx, Rule{TargetPolicy::Public, {"localhost"}, {8123}}, "localhost", 8123, false));
  EXPECT_TRUE(Check(ctx, Rule{TargetPolicy::Open, {}, {8123}}, "localhost", 8124, true));
}

// An explicit port wins over the scheme's default, so https with :80 goes to 80. No port comes
// back when the number is 0 or above 65535, or when none is written and the scheme has no known
// default: ftp alone gives nothing, while ftp with :21 gives 21.
TEST(Target, FindsThePortARequestGoesTo) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://example.com/", 80},
      {"HTTP://example.com/", 80},
      {"https://example.com/x", 443},
      {"ws://example.com/", 80},
      {"wss://example.com/", 443},
      {"http://example.com:15080/?url=x", 15080},
      {"https://example.com:80/", 80},
      {"http://[::1]:8080/", 8080},
      {"http://127.0.0.1:/", 80},  // an empty port is the default one
      {"http://user@127.0.0.1:443/", 443},
      {"http://example.com:0/", std::nullopt},
      {"http://example.com:65536/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"ftp://example.com:21/", 21},
      {"data:text/plain,x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortOf(c.url), c.port) << c.url;
  }
}

// The interfaces' addresses are given, from documentation ranges: nothing here is this machine's
// by accident.
TEST(Target, KnowsTheAddressesOfThisMachine) {
  // The link-local entry carries scope 1 on purpose. Asio's address equality includes the scope,
  // so a plain == would miss fe80::1 and fe80::1%7, which the table expects to match.
  const std::vector<boost::asio::ip::address> local = {
      make_address("192.0.2.10"), make_address("2001:db8::5"), make_address("fe80::1%1")};
  struct Case {
    const char* addr;
    bool self;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"192.0.2.10", true},
      {"::ffff:192.0.2.10", true},
      {"2001:db8::5", true},
      {"fe80::1", true},  // an interface's link-local address, whatever the scope
      {"fe80::1%7", true},
      {"192.0.2.11", false},
      {"198.51.100.1", false},
      {"10.0.0.1", false},
      {"0.0.0.1", false},
      {"128.0.0.1", false},
      {"2001:db8::6", false},
      {"::2", false},
      {"::ffff:198.51.100.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfAddress(make_address(c.addr), local), c.self) << c.addr;
  }
  EXPECT_FALSE(SelfAddress(make_address("192.0.2.10"), {})) << "without that interface";
}

// SelfTarget needs both halves: the port is among the rule's ports, and at least one address is
// this machine's. One is enough because a connection may go to whichever address of the name is
// tried.
TEST(Target, RefusesOnlyThisMachineAtTheServicesPorts) {
  const Rule rule{TargetPolicy::Open, {}, {80, 15080}};
  const std::vector<boost::asio::ip::address> local = {make_address("192.0.2.10")};
  using A = std::vector<boost::asio::ip::address>;
  struct Case {
    const char* what;
    std::uint16_t port;
    A addrs;
    bool self;
  };
  const Case cases[] = {
      {"loopback at the service's port", 15080, {make_address("127.0.0.1")}, true},
      {"the default port the service listens on", 80, {make_address("::1")}, true},
      {"an interface's address", 15080, {make_address("192.0.2.10")}, true},
      {"one of several addresses",
       15080,
       {make_address("198.51.100.1"), make_address("127.0.0.1")},
       true},
      {"loopback at another port", 15081, {make_address("127.0.0.1")}, false},
      {"another machine at the service's port", 15080, {make_address("198.51.100.1")}, false},
      {"no address", 15080, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfTarget(rule, c.port, c.addrs, local), c.self) << c.what;
  }
  // With no ports in the rule nothing can be the service itself, not even loopback.
  EXPECT_FALSE(SelfTarget(Rule{}, 15080, {make_address("127.0.0.1")}, local))
      << "a rule without the service's ports";
}

TEST(Target, HoldsTheServicesOwnPortsUnderEveryPolicy) {
  const Rule open{TargetPolicy::Open, {}, {15080}};
  const Rule open_listed{TargetPolicy::Open, {"localhost"}, {15080}};
  const Rule pub_listed{TargetPolicy::Public, {"localhost"}, {15080}};
  using A = std::vector<boost::asio::ip::address>;
  const A loopback = {make_address("127.0.0.1")};
  // DecideWith is given no interface list, unlike SelfTarget, so this has to be an address no test
  // machine should hold; it comes from a documentation range.
  const A elsewhere = {make_address("198.51.100.1")};
  struct Case {
    const char* what;
    const Rule* rule;
    const char* host;
    std::uint16_t port;
    bool page;
    std::optional<bool> before;  // Decide
    A addrs;
    bool after;  // DecideWith, when Decide left it open
  };
  // A refusal by name comes before the question of the service's port: the unlisted page host and
  // the loopback literal under public are false at 15080, not nullopt. In rows that Decide
  // settles, the addresses and the last value are fillers that are not read.
  const Case cases[] = {
      // Open: only the service's port needs the addresses.
      {"open, another port", &open, "localhost", 8080, true, true, {}, false},
      {"open, a name at the service's port", &open, "localhost", 15080, true, std::nullopt,
       loopback, false},
      {"open, a literal at the service's port", &open, "127.0.0.1", 15080, false, std::nullopt,
       loopback, false},
      {"open, elsewhere at the service's port", &open, "example.com", 15080, true, std::nullopt,
       elsewhere, true},
      {"open, no address", &open, "example.com", 15080, true, std::nullopt, {}, false},
      // The host list does not let the page go to the service.
      {"listed page host at the service's port", &open_listed, "localhost", 15080, true,
       std::nullopt, loopback, false},
      {"unlisted page host", &open_listed, "example.com", 15080, true, false, {}, false},
      {"listed under public, another port", &pub_listed, "localhost", 8080, false, true, {}, false},
      {"listed under public, the service's port", &pub_listed, "localhost", 15080, false,
       std::nullopt, loopback, false},
      {"a loopback literal under public", &pub_listed, "127.0.0.1", 15080, false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decide(*c.rule, c.host, c.port, c.page), c.before);
    // True only when Decide gave no answer. A refusal is an optional that holds false, so it skips
    // this branch.
    if (!c.before) {
      EXPECT_EQ(DecideWith(*c.rule, c.host, c.port, c.page, c.addrs), c.after);
    }
  }
}

TEST(Target, ReadsTheRuleFromTheSettings) {
  config::Settings settings;
  settings.target_policy = TargetPolicy::Public;
  // Entries are brought to the form HostOf produces: lower case and no final dot, while the
  // leading dot that means "and sub-domains" stays. A lone "." names no host and is dropped.
  settings.target_hosts = {"LocalHost.", ".Example.com", "."};
  Rule r = CurrentRule(settings);
  EXPECT_EQ(r.policy, TargetPolicy::Public);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"localhost", ".example.com"}));
  EXPECT_TRUE(Applies(r));
  // Default settings still give the rule port 15080, so the service's ports alone do not make
  // Applies true.
  EXPECT_FALSE(Applies(CurrentRule(config::Settings{})));
}

// ServicePort reaches CurrentRule without being passed to it, so the recorded ports are state
// shared across the process. These exact comparisons hold only while no other listener in the test
// process has a port recorded.
TEST(Target, TakesTheServicesPortsFromItsListenAddressesAndListeners) {
  using P = std::vector<std::uint16_t>;
  EXPECT_EQ(CurrentRule(config::Settings{}).ports, P{15080}) << "the default listen address";
  config::Settings settings;
  // Only 8080 and 15080 survive, in order of first appearance. An empty host is accepted, the
  // second 8080 is a duplicate, port 0 is no fixed port, "nothing" has no port, x is not a number
  // and 99999 exceeds 65535.
  settings.server_address = "127.0.0.1:8080,:15080,[::1]:8080,127.0.0.1:0,nothing,h:x,h:99999";
  EXPECT_EQ(CurrentRule(settings).ports, (P{8080, 15080}));
  {
    // Port 0 in the settings: the kernel's choice is recorded by the listener while it listens.
    ServicePort chosen(43210);
    {
      // A second record of the same port: it must not list 43210 twice, and its end must not
      // remove the port while `chosen` lives.
      ServicePort again(43210);
      ServicePort configured(8080);
      EXPECT_EQ(CurrentRule(settings).ports, (P{8080, 15080, 43210}));
    }
    EXPECT_EQ(CurrentRule(settings).ports, (P{8080, 15080, 43210}))
        << "a port stays while a listener still records it, and a configured one anyway";
  }
  // The last record of 43210 has ended with its scope, so only the configured ports remain.
  EXPECT_EQ(CurrentRule(settings).ports, (P{8080, 15080}));
}

}  // namespace
}  // namespace glimpsor::target
