// The filtering proxy over real loopback sockets, without a browser: each CONNECT judged by the
// rule of the moment (literal addresses, names resolved and judged, the service's own ports),
// refused ones never reaching their listener, allowed ones relaying both ways through half-closes,
// bad input answered or closed while the proxy keeps serving, Close ending every connection, relays
// that a silent or half-closed peer would hold ended by their limits, and a bounded number of
// relays at once.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/target/proxy.hpp"
#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/src/target/listener.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::target {
namespace {

using namespace std::chrono_literals;
using config::TargetPolicy;
using peers::Listener;

constexpr auto kLimit = 20s;

std::string Port(std::uint16_t p) {
  return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)};
}

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kChosen("\x05\x00", 2);

// A request for an address of the family of `ip`, with command `cmd` (1 CONNECT).
std::string ByAddress(const std::string& ip, std::uint16_t port, char cmd = 1) {
  auto a = boost::asio::ip::make_address(ip);
  std::string r = {5, cmd, 0};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    r += '\x01';
    r.append(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    r += '\x04';
    r.append(b.begin(), b.end());
  }
  return r + Port(port);
}

std::string ByName(const std::string& name, std::uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name + Port(port);
}

// A failure reply: no bound address.
std::string Failed(char rep) {
  return std::string{5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
}

// What the proxy answered to the greeting and the request, and what came after.
struct Answer {
  std::string chosen;
  int reply = -1;  // -1: no (complete) reply
  std::string rest;
};

Answer Parse(const std::string& got) {
  Answer a;
  a.chosen = got.substr(0, 2);
  if (got.size() < 6) return a;
  std::size_t len = 4 + (got[5] == 4 ? 16 : 4) + 2;
  if (got.size() < 2 + len) return a;
  a.reply = static_cast<unsigned char>(got[3]);
  a.rest = got.substr(2 + len);
  return a;
}

// `n` bytes of a pattern that no shifted copy of itself matches.
std::string Payload(std::size_t n, unsigned salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
  return s;
}

Rule MakeRule(TargetPolicy policy, std::vector<std::string> hosts = {},
              std::vector<std::uint16_t> ports = {}) {
  return Rule{policy, std::move(hosts), std::move(ports)};
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Proxy::Options o;
    o.rule = [this] {
      std::lock_guard lock(mu_);
      return rule_;
    };
    o.refused = [this](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(mu_);
      refused_.push_back(host + " " + std::to_string(port));
    };
    o.handshake_limit = 1s;
    o.connect_limit = 10s;
    auto started = Proxy::Start(std::move(o));
    ASSERT_TRUE(started) << started.Reason();
    proxy_ = std::move(*started);
  }

  void SetRule(Rule r) {
    std::lock_guard lock(mu_);
    rule_ = std::move(r);
  }
  std::vector<std::string> Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  // Sends `bytes` on a fresh connection to the proxy, half-closes it when `half_close`, and
  // returns everything read until the proxy closes (the test fails when it does not within the
  // limit).
  std::string Exchange(const std::string& bytes, bool half_close = true) {
    glimpsor::testing::RawConn c(proxy_->Port());
    EXPECT_TRUE(c.Connected());
    c.Send(bytes);
    if (half_close) ::shutdown(c.Fd(), SHUT_WR);
    EXPECT_TRUE(c.WaitClosed(kLimit)) << "the proxy kept the connection open";
    return c.Received();
  }

  // Declared before the proxy, which uses them until it is closed.
  std::mutex mu_;
  Rule rule_;
  std::vector<std::string> refused_;

  Listener far_{"127.0.0.2"};   // a loopback address reached by address
  Listener near_{"127.0.0.1"};  // where "localhost" leads
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyTest, JudgesEachConnectByTheRuleOfTheMoment) {
  const std::uint16_t far = far_.Port();
  const std::uint16_t near = near_.Port();
  const Rule open_rule = MakeRule(TargetPolicy::Open);
  const Rule pub = MakeRule(TargetPolicy::Public);
  struct Case {
    const char* what;
    Rule rule;
    std::string request;
    Listener* to;  // nullptr: refused
  };
  const Case cases[] = {
      {"loopback address under public", pub, ByAddress("127.0.0.2", far), nullptr},
      {"loopback address as a name", pub, ByName("127.0.0.2", far), nullptr},
      {"short IPv4 form as a name", pub, ByName("0x7f.0.0.2", far), nullptr},
      {"IPv4-mapped IPv6", pub, ByAddress("::ffff:127.0.0.2", far), nullptr},
      {"IPv6 loopback", pub, ByAddress("::1", far), nullptr},
      {"bracketed IPv6 loopback as a name", pub, ByName("[::1]", far), nullptr},
      {"unlisted name resolving to loopback", pub, ByName("localhost", near), nullptr},
      {"listed name, another address", MakeRule(TargetPolicy::Public, {"localhost"}),
       ByAddress("127.0.0.2", far), nullptr},
      {"loopback address under open", open_rule, ByAddress("127.0.0.2", far), &far_},
      {"name under open, case and trailing dot", open_rule, ByName("LocalHost.", near), &near_},
      {"listed name under public", MakeRule(TargetPolicy::Public, {"localhost"}),
       ByName("localhost", near), &near_},
      {"listed domain under public", MakeRule(TargetPolicy::Public, {".localhost"}),
       ByName("localhost", near), &near_},
      {"host list alone restricts only the page", MakeRule(TargetPolicy::Open, {"example.com"}),
       ByAddress("127.0.0.2", far), &far_},
      // The service's own port on this machine, under every policy and whatever the host list.
      {"the service's port under open", MakeRule(TargetPolicy::Open, {}, {near}),
       ByAddress("127.0.0.1", near), nullptr},
      {"the service's port by name under open", MakeRule(TargetPolicy::Open, {}, {near}),
       ByName("localhost", near), nullptr},
      {"the service's port by a listed name", MakeRule(TargetPolicy::Public, {"localhost"}, {near}),
       ByName("localhost", near), nullptr},
      {"another port while the service has one", MakeRule(TargetPolicy::Open, {}, {near}),
       ByAddress("127.0.0.2", far), &far_},
  };
  std::size_t to_far = 0, to_near = 0, refused = 0;
  unsigned salt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetRule(c.rule);
    // Allowed connections carry enough to take many turns of the relay's buffers each way.
    const std::string payload = c.to ? Payload(300 * 1024, ++salt) : "";
    Answer a = Parse(Exchange(kGreeting + c.request + payload));
    EXPECT_EQ(a.chosen, kChosen);
    if (!c.to) {
      ++refused;
      EXPECT_EQ(a.reply, 2);
      EXPECT_EQ(a.rest, "");
      continue;
    }
    (c.to == &far_ ? to_far : to_near)++;
    EXPECT_EQ(a.reply, 0);
    // The listener answers only after the client's half-close reached it, then ends its side.
    EXPECT_TRUE(a.rest == "got:" + payload) << "relayed " << a.rest.size() << " bytes";
  }
  EXPECT_EQ(Refused().size(), refused);
  EXPECT_EQ(Refused().front(), "127.0.0.2 " + std::to_string(far));
  // No refused connection ever reached a listener.
  EXPECT_EQ(far_.Settle(), to_far);
  EXPECT_EQ(near_.Settle(), to_near);
}

TEST_F(ProxyTest, AnswersBadInputAndKeepsServing) {
  SetRule(MakeRule(TargetPolicy::Open));
  const std::uint16_t far = far_.Port();
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;
    bool half_close = true;  // false: the client stalls and the handshake limit closes it
  };
  const Case cases[] = {
      {"wrong version", std::string("\x04\x01\x00", 3), ""},
      {"no acceptable method", std::string("\x05\x02\x01\x02", 4), "\x05\xff"},
      {"no method at all", std::string("\x05\x00", 2), "\x05\xff"},
      {"truncated greeting", std::string("\x05\x03\x00", 3), ""},
      {"BIND", kGreeting + ByAddress("127.0.0.2", far, 2), kChosen + Failed(7)},
      {"UDP ASSOCIATE", kGreeting + ByAddress("127.0.0.2", far, 3), kChosen + Failed(7)},
      {"unknown address type", kGreeting + std::string("\x05\x01\x00\x09", 4), kChosen + Failed(8)},
      {"wrong version in the request", kGreeting + std::string("\x04\x01\x00\x01", 4), kChosen},
      {"truncated request", kGreeting + std::string("\x05\x01\x00\x01\x7f\x00", 6), kChosen},
      {"empty name", kGreeting + ByName("", far), kChosen + Failed(4)},
      {"name with a zero byte", kGreeting + ByName(std::string("localhost\0.x", 12), far),
       kChosen + Failed(4)},
      {"half a greeting, then nothing", "\x05", "", false},
      {"a greeting, then nothing", kGreeting, kChosen, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(c.sent, c.half_close), c.answer);
  }
  EXPECT_EQ(far_.Settle(), 0u);

  Answer a = Parse(Exchange(kGreeting + ByAddress("127.0.0.2", far) + "still here"));
  EXPECT_EQ(a.reply, 0);
  EXPECT_EQ(a.rest, "got:still here");
}

TEST_F(ProxyTest, CloseEndsEveryConnection) {
  SetRule(MakeRule(TargetPolicy::Open));
  glimpsor::testing::RawConn c(proxy_->Port());
  ASSERT_TRUE(c.Connected());
  c.Send(kGreeting + ByAddress("127.0.0.2", far_.Port()));
  ASSERT_TRUE(c.WaitReceived(12, kLimit));
  Answer a = Parse(c.Received());
  ASSERT_EQ(a.reply, 0);
  // The relay is open and idle on both sides.
  EXPECT_EQ(far_.Settle(), 1u);

  proxy_->Close();
  EXPECT_TRUE(c.WaitClosed(kLimit));
  EXPECT_FALSE(glimpsor::testing::RawConn(proxy_->Port()).Connected());
  proxy_->Close();  // idempotent
}

TEST_F(ProxyTest, RelaysManyConnectionsAtOnce) {
  SetRule(MakeRule(TargetPolicy::Open));
  constexpr int kThreads = 8;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = Payload(64 * 1024, static_cast<unsigned>(t * kEach + i));
        glimpsor::testing::RawConn c(proxy_->Port());
        c.Send(kGreeting + ByAddress("127.0.0.2", far_.Port()) + payload);
        ::shutdown(c.Fd(), SHUT_WR);
        if (!c.WaitClosed(kLimit)) continue;
        Answer a = Parse(c.Received());
        if (a.reply == 0 && a.rest == "got:" + payload) ++good[t];
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(good[t], kEach) << "thread " << t;
  EXPECT_EQ(far_.Settle(), static_cast<std::size_t>(kThreads * kEach));
}

// A proxy with the open rule and the given relay limits; the handshake and connect limits as above.
std::unique_ptr<Proxy> StartProxy(std::chrono::milliseconds idle, std::chrono::milliseconds half,
                                  std::size_t max_relays = Proxy::Options{}.max_relays) {
  Proxy::Options o;
  o.rule = [] { return MakeRule(TargetPolicy::Open); };
  o.handshake_limit = 10s;
  o.connect_limit = 10s;
  o.idle_limit = idle;
  o.half_close_limit = half;
  o.max_relays = max_relays;
  auto started = Proxy::Start(std::move(o));
  EXPECT_TRUE(started) << started.Reason();
  return started ? std::move(*started) : nullptr;
}

// Opens a relay to `to` through `proxy`: the connection, with the proxy's reply read (the reply
// code, -1 when none came).
std::pair<std::unique_ptr<glimpsor::testing::RawConn>, int> Connect(Proxy& proxy,
                                                                    const Listener& to) {
  auto c = std::make_unique<glimpsor::testing::RawConn>(proxy.Port());
  c->Send(kGreeting + ByAddress(to.Host(), to.Port()));
  // The method choice and a reply with an IPv4 address.
  c->WaitReceived(2 + 10, kLimit);
  const int reply = Parse(c->Received()).reply;
  return {std::move(c), reply};
}

// A relay that one side holds open is ended by its limits; while it runs it holds its relay slot,
// so a proxy allowed one relay at a time refuses the next CONNECT until it has ended.
TEST(ProxyRelay, EndsWhatASilentOrHalfClosedPeerWouldHoldForever) {
  using Mode = Listener::Mode;
  constexpr auto kShort = 300ms;
  constexpr auto kLong = std::chrono::milliseconds(std::chrono::hours(1));
  struct Case {
    const char* what;
    Mode server;
    bool client_ends;  // the client half-closes its side once the relay is up
    std::chrono::milliseconds idle;
    std::chrono::milliseconds half;
  };
  const Case cases[] = {
      {"the client ends its side, the server stays silent", Mode::Silent, true, kLong, kShort},
      {"the server ends its side, the client stays open", Mode::Answer, false, kLong, kShort},
      {"no byte either way", Mode::Silent, false, kShort, kLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Listener server("127.0.0.2", c.server);
    auto proxy = StartProxy(c.idle, c.half, 1);
    ASSERT_TRUE(proxy);
    auto [held, reply] = Connect(*proxy, server);
    ASSERT_EQ(reply, 0);
    if (c.client_ends) ::shutdown(held->Fd(), SHUT_WR);
    EXPECT_EQ(Connect(*proxy, server).second, 1) << "the relay holds the only slot";
    // The proxy closes the relay: the client sees its end, and its slot is free again.
    EXPECT_TRUE(held->WaitClosed(kLimit));
    EXPECT_TRUE(testing::Eventually([&] { return Connect(*proxy, server).second == 0; }, 20s));
  }
}

TEST(ProxyRelay, RefusesAConnectBeyond512Relays) {
  e2e::EnsureDescriptors(4096);
  Listener server("127.0.0.2", Listener::Mode::Silent);
  // Relays end only by a half-close here, soon after their client goes.
  auto proxy = StartProxy(std::chrono::milliseconds(std::chrono::hours(1)), 300ms);
  ASSERT_TRUE(proxy);
  std::vector<std::unique_ptr<glimpsor::testing::RawConn>> relays;
  for (int i = 0; i < 512; ++i) {
    auto [conn, reply] = Connect(*proxy, server);
    ASSERT_EQ(reply, 0) << "relay " << i + 1;
    relays.push_back(std::move(conn));
  }
  glimpsor::testing::RawConn over(proxy->Port());
  over.Send(kGreeting + ByAddress(server.Host(), server.Port()));
  EXPECT_TRUE(over.WaitClosed(kLimit));
  EXPECT_EQ(over.Received(), kChosen + Failed(1)) << "general failure, and the connection closed";

  // A relay whose client has gone ends, and its slot serves the next CONNECT.
  relays.front().reset();
  EXPECT_TRUE(testing::Eventually([&] { return Connect(*proxy, server).second == 0; }, 20s));
}

TEST(ProxySwitches, OnlyARestrictingRuleRoutesTheBrowser) {
  // An open rule leaves the launch exactly as it was.
  EXPECT_TRUE(BrowserSwitches(MakeRule(TargetPolicy::Open), 4321).empty());
  const std::vector<std::string> routed = {
      "--proxy-server=socks5://127.0.0.1:4321",
      "--proxy-bypass-list=<-loopback>",
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
  EXPECT_EQ(BrowserSwitches(MakeRule(TargetPolicy::Public), 4321), routed);
  EXPECT_EQ(BrowserSwitches(MakeRule(TargetPolicy::Open, {"example.com"}), 4321), routed);
}

}  // namespace
}  // namespace glimpsor::target
