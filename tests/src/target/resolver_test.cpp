// Name lookups against a name server that never answers. The test process moves into a network
// and mount namespace of its own, brings its loopback up and bind-mounts a resolver configuration
// over /etc/resolv.conf that names 127.0.0.1 as the only name server; a UDP socket there reads the
// queries and never answers. Names under .glimpsor.test are such slow names; "localhost" comes
// from the hosts file at once. Without the right to make namespaces the tests are skipped.
//
// What must hold: slow names in flight delay neither a refusal by literal address nor a lookup
// that can be answered, in the page check and in the proxy alike; a slow name is refused once its
// deadline (or its context, or the proxy's connect limit) has passed; Close of a resolver ends
// every lookup in flight, and a coroutine still waiting when its io_context goes is destroyed
// with it.
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/target/proxy.hpp"
#include "src/target/resolver.hpp"
#include "src/target/target.hpp"
#include "tests/src/target/listener.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::target {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(60);

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Moves this process into its own network and mount namespaces with the silent name server's
// configuration. Empty on success, else why not. Runs before any thread of the test starts, so
// every thread made afterwards (the resolver's, the proxy's) is in the namespaces too.
std::string EnterOwnNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Errno("unshare");
  // Mounts made here stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("mount");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) return Errno("bringing the loopback up");
  char path[] = "/tmp/glimpsor-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return Errno("mkstemp");
  ::close(fd);
  std::ofstream(path) << "nameserver 127.0.0.1\n";
  const bool bound = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  std::string why = bound ? "" : Errno("bind-mounting the resolver configuration");
  ::unlink(path);
  return why;
}

class SilentNameServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string why = EnterOwnNamespaces();
    unavailable_ = why;
    if (why.empty() && !server_) server_ = std::make_unique<peers::UdpSink>("127.0.0.1", 53);
  }

  void SetUp() override {
    if (!unavailable_.empty()) {
      GTEST_SKIP() << "no network namespace of the test's own (needs CAP_SYS_ADMIN): "
                   << unavailable_;
    }
  }

  static std::string Slow(int i) { return "slow-" + std::to_string(i) + ".glimpsor.test"; }

  static inline std::string unavailable_;
  static inline std::unique_ptr<peers::UdpSink> server_;  // the name server: reads, never answers
};

TEST_F(SilentNameServer, SlowNamesDelayNeitherARefusalNorAnAnswer) {
  config::Settings settings;
  settings.target_policy = config::TargetPolicy::Public;
  const Rule rule = CurrentRule(settings);
  const std::size_t queried = server_->Received();
  int slow_ended = 0;
  std::optional<errors::Status> literal;
  std::optional<Lookup> local;
  int slow_when_answered = -1;
  {
    asio::io_context ioc;
    // The slow checks' deadline lies far beyond the test: they are still waiting when the
    // io_context goes, and are destroyed with it.
    const auto far = Clock::now() + std::chrono::minutes(10);
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(ioc, CheckPage(rule, "http://" + Slow(i) + "/", far),
                     [&](std::exception_ptr, errors::Status) { ++slow_ended; });
    }
    asio::co_spawn(ioc, CheckPage(rule, "http://127.0.0.1/", far),
                   [&](std::exception_ptr, errors::Status r) { literal = r; });
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          local = co_await Resolver::Shared().Resolve("localhost", far);
          slow_when_answered = slow_ended;
        },
        asio::detached);
    const auto until = Clock::now() + kLimit;
    while ((!literal || !local) && Clock::now() < until)
      ioc.run_one_for(100ms);
    EXPECT_TRUE(testing::Eventually([&] { return server_->Received() - queried >= 10; }, kLimit))
        << "the slow names were asked of the silent name server";
  }
  ASSERT_TRUE(literal);
  ASSERT_FALSE(*literal) << "a loopback target is refused under the public policy";
  EXPECT_EQ(errors::AsError(literal->Failure())->msg, kRefused);
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->Ok()) << local->Reason();
  ASSERT_FALSE((*local)->empty());
  for (const auto& a : **local)
    EXPECT_TRUE(a.is_loopback()) << a.to_string() << " from the hosts file";
  EXPECT_EQ(slow_when_answered, 0) << "answered while every slow name was still in flight";
  EXPECT_EQ(slow_ended, 0);
}

TEST_F(SilentNameServer, ASlowNameIsRefusedWhenItsBoundPasses) {
  config::Settings settings;
  settings.target_policy = config::TargetPolicy::Public;
  const Rule rule = CurrentRule(settings);
  // The page check, bound by the request's deadline.
  asio::io_context ioc;
  std::optional<errors::Status> page;
  asio::co_spawn(ioc, CheckPage(rule, "http://" + Slow(100) + "/", Clock::now() + 300ms),
                 [&](std::exception_ptr, errors::Status r) { page = r; });
  ioc.run_for(kLimit);
  ASSERT_TRUE(page);
  ASSERT_FALSE(*page) << "a name whose lookup outlives the deadline is refused";
  EXPECT_EQ(errors::AsError(page->Failure())->msg, kRefused);

  // The request guard's check, bound by the job's context.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  EXPECT_FALSE(Check(ctx, rule, Slow(101), 80, false));
  // A context that has ended ends a lookup at once.
  ASSERT_TRUE(ctx.WaitFor(kLimit));
  cancel();
  Lookup l = Resolver::Shared().Resolve(ctx, Slow(102));
  EXPECT_FALSE(l.Ok());

  // The proxy, bound by its connect limit.
  Proxy::Options o;
  o.rule = [] { return Rule{}; };
  o.connect_limit = 300ms;
  auto started = Proxy::Start(std::move(o));
  ASSERT_TRUE(started) << started.Reason();
  auto proxy = std::move(*started);
  const std::string name = Slow(103);
  testing::RawConn c(proxy->Port());
  c.Send(std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name +
         std::string("\x00\x50", 2));
  EXPECT_TRUE(c.WaitClosed(kLimit));
  EXPECT_EQ(c.Received().substr(0, 2), std::string("\x05\x00", 2));
  EXPECT_NE(c.Received().substr(2, 2), std::string("\x05\x00", 2)) << "no success reply";
}

// While a CONNECT by a slow name waits for its lookup, a CONNECT by a name the hosts file answers
// is relayed; Close then ends the waiting one at once.
TEST_F(SilentNameServer, TheProxyLooksNamesUpSideBySide) {
  peers::Listener near("127.0.0.1");
  Proxy::Options o;
  o.rule = [] { return Rule{}; };
  o.connect_limit = std::chrono::minutes(10);
  auto started = Proxy::Start(std::move(o));
  ASSERT_TRUE(started) << started.Reason();
  auto proxy = std::move(*started);
  auto by_name = [](const std::string& name, std::uint16_t port) {
    return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) + name +
           static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
  };
  std::vector<std::unique_ptr<testing::RawConn>> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<testing::RawConn>(proxy->Port()));
    slow.back()->Send(by_name(Slow(200 + i), 80));
  }
  testing::RawConn fast(proxy->Port());
  fast.Send(by_name("localhost", near.Port()) + "ping");
  ::shutdown(fast.Fd(), SHUT_WR);
  EXPECT_TRUE(fast.WaitClosed(kLimit));
  EXPECT_EQ(fast.Received(),
            std::string("\x05\x00\x05\x00\x00\x01", 6) + fast.Received().substr(6, 6) + "got:ping");
  for (const auto& c : slow)
    EXPECT_EQ(c->Received(), "") << "a slow name was answered";

  proxy->Close();
  for (const auto& c : slow)
    EXPECT_TRUE(c->WaitClosed(kLimit));
}

TEST_F(SilentNameServer, CloseEndsEveryLookupInFlight) {
  auto started = Resolver::Start();
  ASSERT_TRUE(started) << started.Reason();
  auto resolver = std::move(*started);
  const std::size_t queried = server_->Received();
  std::vector<std::future<Lookup>> waiting;
  for (int i = 0; i < 10; ++i) {
    // Bound by nothing but the resolver itself: no deadline, a context that never ends.
    waiting.push_back(std::async(std::launch::async, [&resolver, i] {
      return resolver->Resolve(core::Context::Background(), Slow(300 + i));
    }));
  }
  // Each lookup asks for both address families.
  EXPECT_TRUE(testing::Eventually([&] { return server_->Received() - queried >= 20; }, kLimit));
  resolver->Close();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kLimit), std::future_status::ready);
    Lookup l = w.get();
    EXPECT_FALSE(l.Ok());
    EXPECT_NE(l.Reason().find("closed"), std::string::npos) << l.Reason();
  }
  Lookup after = resolver->Resolve(core::Context::Background(), "localhost");
  EXPECT_NE(after.Reason().find("closed"), std::string::npos) << after.Reason();
  resolver->Close();  // idempotent
}

}  // namespace
}  // namespace glimpsor::target
