// The built binary under the public policy with "localhost" listed: a loopback-literal target is
// refused before it is queued, a page on localhost is captured without its image from 127.0.0.2,
// and a page that redirects to 127.0.0.2 fails its navigation.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using Json = nlohmann::json;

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

  std::uint16_t port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  e2e::Binary g({{"GLIMPSOR_SERVER_ADDRESS", addr},
                 {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
                 {"GLIMPSOR_RILL_PORT", std::to_string(testing::FreePort())},
                 {"GLIMPSOR_WORKERS", "1"},
                 {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
                 {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
                 {"GLIMPSOR_TARGET_POLICY", "public"},
                 {"GLIMPSOR_TARGET_HOSTS", "localhost"}});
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

}  // namespace
}  // namespace glimpsor
