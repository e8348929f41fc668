// The built binary under the public policy with "localhost" listed: a loopback-literal target is
// refused before it is queued, a page on localhost is captured without its image from 127.0.0.2,
// a page that redirects to 127.0.0.2 fails its navigation, WebSockets that a page and its worker
// open to 127.0.0.2 never get there, and the relays of WebSockets to a server that accepts and
// stays silent end after their captures, giving back every descriptor they held.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/src/target/listener.hpp"
#include "tests/src/target/sockets_page.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using Json = nlohmann::json;

// The service on `addr` with one worker in capture mode `mode`, the public policy and "localhost"
// listed.
std::map<std::string, std::string> PublicSettings(const std::string& addr, const char* mode) {
  return {{"GLIMPSOR_SERVER_ADDRESS", addr},
          {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
          {"GLIMPSOR_RILL_PORT", std::to_string(testing::FreePort())},
          {"GLIMPSOR_WORKERS", "1"},
          {"GLIMPSOR_CAPTURE_MODE", mode},
          {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
          {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
          {"GLIMPSOR_TARGET_POLICY", "public"},
          {"GLIMPSOR_TARGET_HOSTS", "localhost"}};
}

TEST(TargetPolicy, RefusesLoopbackAndKeepsThePageFromReachingIt) {
  support::pages::PageServer own;
  support::pages::PageServer other("127.0.0.2");
  other.SetHtml("/img.png", "");
  other.SetHtml("/landing", "<html><body>landed</body></html>");
  own.SetHtml("/page", "<html><body style='margin:0'><p>page</p><img src='" +
                           other.Url("/img.png") + "'></body></html>");
  support::pages::Page moved;
  moved.status = 302;
  moved.location = other.Url("/landing");
  own.Set("/moved", moved);
  const std::string local = "http://localhost:" + std::to_string(own.Port());

  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  e2e::Binary g(PublicSettings(addr, "browser"));
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
  auto get = [&](const std::string& target) {
    testing::HttpRequest req;
    req.url = "http://" + addr + "/?url=" + target;
    req.timeout = std::chrono::seconds(150);
    return testing::Send(req);
  };

  for (const std::string& target : {own.Url("/page"), "http://[::1]:" + std::to_string(own.Port()),
                                    "http://2130706433:" + std::to_string(own.Port())}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), "target address is not allowed") << r.body;
    EXPECT_EQ(body["code"], (Json{{"name", "InvalidParameter"}, {"status", 400}})) << r.body;
  }
  EXPECT_EQ(own.Hits("/page"), 0u) << "a refused target is never loaded";

  auto shot = get(local + "/page");
  EXPECT_EQ(shot.status, 200) << shot.error << shot.body;
  EXPECT_EQ(shot.Header("Content-Type"), "image/png");
  EXPECT_EQ(own.Hits("/page"), 1u);
  EXPECT_EQ(other.Hits("/img.png"), 0u);

  auto redirected = get(local + "/moved");
  EXPECT_EQ(redirected.status, 500) << redirected.body;
  EXPECT_EQ(Json::parse(redirected.body, nullptr, false).value("message", ""),
            "unable to navigate to url")
      << redirected.body;
  EXPECT_EQ(own.Hits("/moved"), 1u);
  EXPECT_EQ(other.Hits("/landing"), 0u);

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
}

// The browser's request interception never sees WebSocket handshakes: the filtering proxy the
// browsers connect through refuses them.
TEST(TargetPolicy, KeepsWebSocketsOfPagesAndWorkersFromRefusedAddresses) {
  target::peers::Listener other("127.0.0.2", target::peers::Listener::Mode::Answer);
  const std::string ws = "ws://127.0.0.2:" + std::to_string(other.Port()) + "/";
  support::pages::PageServer own;
  target::peers::ServeSocketsPage(own, ws);
  const std::string target = "http://localhost:" + std::to_string(own.Port()) + "/sockets";

  // The default mode launches a browser per job; the context mode runs jobs in a worker's browser.
  for (const char* mode : {"browser", "context"}) {
    SCOPED_TRACE(mode);
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    e2e::Binary g(PublicSettings(addr, mode));
    ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
    const std::size_t loaded = own.Hits("/worker.js");
    testing::HttpRequest req;
    req.url = "http://" + addr + "/?url=" + target;
    req.timeout = std::chrono::seconds(150);
    auto shot = testing::Send(req);
    EXPECT_EQ(shot.status, 200) << shot.error << shot.body;
    EXPECT_EQ(shot.Header("Content-Type"), "image/png");
    EXPECT_GT(own.Hits("/worker.js"), loaded) << "the worker ran";
    EXPECT_EQ(other.Settle(), 0u) << "a WebSocket reached the refused address";

    Json stats = Json::parse(testing::Get("http://" + addr + "/stats?all").body, nullptr, false);
    double refused = 0;
    for (auto it = stats.begin(); stats.is_object() && it != stats.end(); ++it) {
      if (it.key().starts_with("proxy_refused|ST[")) refused = it.value().value("_value", 0.0);
    }
    EXPECT_GE(refused, 2) << "one refusal for the page's socket and one for its worker's";

    g.Signal(SIGTERM);
    EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  }
}

// Descriptors the process `pid` has open.
std::size_t Descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Each capture's page holds 40 WebSockets to a server that accepts and never answers; the browser
// drops them when the capture ends, but the server never closes its side. The proxy must still end
// those relays (10 s after the browser's side closed), or every capture leaves 80 descriptors
// behind for good.
TEST(TargetPolicy, RelaysToASilentServerEndAfterTheirCaptures) {
  constexpr int kSockets = 40;
  constexpr int kCaptures = 5;
  target::peers::Listener silent("127.0.0.1", target::peers::Listener::Mode::Silent);
  support::pages::PageServer own;
  own.SetHtml("/plain", "<html><body><p>plain</p></body></html>");
  target::peers::ServeHeldSocketsPage(own, kSockets,
                                      "ws://localhost:" + std::to_string(silent.Port()) + "/");
  support::pages::Page closed;
  closed.status = 404;
  const std::string local = "http://localhost:" + std::to_string(own.Port());

  // The context mode keeps one browser for the worker, so the service's own descriptors (the
  // browser's pipes included) stay the same from capture to capture.
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  e2e::Binary g(PublicSettings(addr, "context"));
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
  auto capture = [&](const std::string& path) {
    testing::HttpRequest req;
    req.url = "http://" + addr + "/?url=" + local + path;
    req.timeout = std::chrono::seconds(150);
    return testing::Send(req);
  };
  // The first capture starts the proxy; what the service holds after it is where it must return.
  ASSERT_EQ(capture("/plain").status, 200);
  const std::size_t before = Descriptors(g.Pid());

  std::size_t during = 0;
  for (int i = 1; i <= kCaptures; ++i) {
    SCOPED_TRACE("capture " + std::to_string(i));
    own.Set("/gate", closed);
    auto shot = std::async(std::launch::async, [&] { return capture("/held"); });
    EXPECT_TRUE(testing::Eventually([&] {
      return silent.Accepted() >= static_cast<std::size_t>(kSockets * i);
    })) << "the page's sockets reached the server";
    during = std::max(during, Descriptors(g.Pid()));
    own.SetHtml("/gate", "open");
    auto r = shot.get();
    EXPECT_EQ(r.status, 200) << r.error << r.body;
  }
  EXPECT_GE(during, before + kSockets) << "the relays held descriptors while the page ran";
  EXPECT_TRUE(testing::Eventually([&] { return Descriptors(g.Pid()) <= before; }))
      << Descriptors(g.Pid()) << " descriptors open, " << before << " before the captures";

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
}

}  // namespace
}  // namespace glimpsor
