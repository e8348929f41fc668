// The target rule in the pool, with real Chromium on pages served on loopback: under an open rule a
// warm worker browser connects directly; under a restricting rule a job's WebSockets, of the page
// and of its worker, go through the filtering proxy and are refused. Each refusal reaches the
// observer and the log. Neither WebRTC nor WebTransport sends UDP around the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/src/pool/real_pool.hpp"
#include "tests/src/target/listener.hpp"
#include "tests/src/target/sockets_page.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

class CountRefusals : public Observer {
 public:
  void LoadChanged(const Load&) override {}
  void Phase(std::string_view, std::chrono::nanoseconds) override {}
  void ConnectionRefused() override { ++refused; }
  std::atomic<int> refused{0};
};

class PoolTargetRule : public RealPool {};

TEST_P(PoolTargetRule, ARestrictingRuleSendsEveryConnectionThroughTheProxy) {
  target::peers::Listener other("127.0.0.2", target::peers::Listener::Mode::Answer);
  target::peers::ServeSocketsPage(server_, "ws://127.0.0.2:" + std::to_string(other.Port()) + "/");
  // The page's own host is "localhost", the one host the restricting rule lists.
  const std::string url = "http://localhost:" + std::to_string(server_.Port()) + "/sockets";
  auto observer = std::make_shared<CountRefusals>();
  pool_ = pool::New(settings_, log_, observer);
  ExpectImage(Capture(url), "open rule");
  EXPECT_EQ(other.Settle(), 2u) << "nothing restricted: both sockets connect directly";
  StopPool();

  settings_.target_policy = config::TargetPolicy::Public;
  settings_.target_hosts = {"localhost"};
  pool_ = pool::New(settings_, log_, observer);
  ExpectImage(Capture(url), "public rule");
  EXPECT_EQ(other.Settle(), 2u) << "a socket reached the refused address";
  EXPECT_GE(observer->refused, 2);
  EXPECT_FALSE(
      sink_->Find({"[DEBUG] target connection refused ", "\"host\":\"127.0.0.2\""}).empty());

  // UDP cannot go through the proxy: neither WebRTC nor WebTransport may send it anywhere else.
  target::peers::UdpSink sink("127.0.0.2");
  target::peers::ServeUdpPage(server_, "127.0.0.2:" + std::to_string(sink.Port()));
  ExpectImage(Capture("http://localhost:" + std::to_string(server_.Port()) + "/udp"), "udp");
  EXPECT_EQ(sink.Received(), 0u) << "UDP reached a refused address";
}

INSTANTIATE_TEST_SUITE_P(WarmModes, PoolTargetRule, kWarmModes, ModeParamName);

}  // namespace
}  // namespace glimpsor::pool::testing
