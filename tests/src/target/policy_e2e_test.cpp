// The built binary under the public policy with "localhost" listed: a loopback-literal target is
// refused before it is queued, a page on localhost is captured without its image from 127.0.0.2,
// a page that redirects to 127.0.0.2 fails its navigation, and WebSockets that a page and its
// worker open to 127.0.0.2 never get there.
#include <signal.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace glimpsor
