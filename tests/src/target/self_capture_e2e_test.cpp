// The built binary with one worker under the open policy, listening on a port of the test's choice
// and on one the kernel chooses: a target that is the service itself (this machine at one of those
// ports, by any name or address form) is refused at once with 400, and a page that redirects to,
// frames or fetches the service's image endpoint is answered at once (an error for the failed
// navigation, a picture for the others) without the inner request ever reaching the service.
// Before, each of these took the only worker and waited for a job no worker could take.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using Json = nlohmann::json;

TEST(SelfCapture, TheServiceNeverCapturesItself) {
  support::pages::PageServer pages;
  pages.SetHtml("/plain", "<html><body><p>plain</p></body></html>");
  const std::uint16_t chosen_by_test = testing::FreePort();
  e2e::Binary g(
      {{"GLIMPSOR_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(chosen_by_test) + ",127.0.0.1:0"},
       {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
       {"GLIMPSOR_RILL_PORT", std::to_string(testing::FreePort())},
       {"GLIMPSOR_WORKERS", "1"},
       // Long enough for any capture here, short enough that a nested job waiting for
       // the only worker would show as a time-out rather than hang the test.
       {"GLIMPSOR_SERVER_TIMEOUT", "45s"},
       {"GLIMPSOR_CHROMIUM_TIMEOUT", "40s"}});
  std::uint16_t chosen_by_kernel = 0;
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& line : g.Find({"glimpsor server listening on"})) {
      std::smatch m;
      static const std::regex port("listening on 127\\.0\\.0\\.1:([0-9]+)");
      if (std::regex_search(line, m, port) && std::stoi(m[1]) != chosen_by_test) {
        chosen_by_kernel = static_cast<std::uint16_t>(std::stoi(m[1]));
      }
    }
    return chosen_by_kernel != 0 && g.Find({"glimpsor server listening on"}).size() == 2;
  })) << g.Output()
      << g.LogText();
  const std::string service = "127.0.0.1:" + std::to_string(chosen_by_test);
  const std::string p = std::to_string(chosen_by_test);
  const std::string k = std::to_string(chosen_by_kernel);
  const std::string inner = "/?url=" + pages.Url("/plain");

  std::size_t requests = 0;
  auto get = [&](const std::string& target) {
    ++requests;
    testing::HttpRequest req;
    req.url = "http://" + service + "/?url=" + target;
    req.timeout = std::chrono::seconds(120);
    return testing::Send(req);
  };

  // The service as a target, directly: refused before anything is queued.
  const std::string direct[] = {
      "http://127.0.0.1:" + p + inner,
      "http://127.0.0.1:" + k + inner,
      "http://localhost:" + k + inner,
      "http://LOCALHOST.:" + p + "/",
      "http://[::1]:" + p + "/",
      "http://[::ffff:127.0.0.1]:" + k + "/",
      "http://0.0.0.0:" + p + "/",
      "http://2130706433:" + k + "/",
      "http://127.1:" + p,
  };
  for (const auto& target : direct) {
    auto r = get(target);
    EXPECT_EQ(r.status, 400) << target << ": " << r.error << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), "target address is not allowed") << target;
    EXPECT_EQ(body["code"], (Json{{"name", "InvalidParameter"}, {"status", 400}})) << target;
  }
  EXPECT_EQ(pages.Hits("/plain"), 0u);

  // The control: an ordinary page under the open policy is captured.
  auto plain = get(pages.Url("/plain"));
  EXPECT_EQ(plain.status, 200) << plain.error << plain.body;
  EXPECT_EQ(pages.Hits("/plain"), 1u);

  // Pages that lead the browser to the service's image endpoint.
  support::pages::Page moved;
  moved.status = 302;
  moved.location = "http://127.0.0.1:" + k + inner;
  pages.Set("/redirect", moved);
  pages.SetHtml("/frame", "<html><body><p>frame</p><iframe src='http://localhost:" + p + inner +
                              "'></iframe></body></html>");
  // The body shows once the fetch has settled, so the capture follows it.
  pages.SetHtml("/fetch", "<html><body style='display:none'><p>fetch</p><script>fetch('http://" +
                              service + inner +
                              "').finally(() => document.body.style.display = 'block');"
                              "</script></body></html>");
  struct Case {
    const char* path;
    long status;
    const char* message;  // of the error answer; nullptr for a picture
  };
  const Case cases[] = {
      {"/redirect", 500, "unable to navigate to url"},
      {"/frame", 200, nullptr},
      {"/fetch", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(pages.Url(c.path));
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.message) {
      EXPECT_EQ(Json::parse(r.body, nullptr, false).value("message", ""), c.message) << r.body;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
    }
    EXPECT_EQ(pages.Hits(c.path), 1u);
  }
  // Every request the service saw came from this test: none from a page, so no job was nested.
  EXPECT_EQ(g.Find({"retrieving web image capture"}).size(), requests) << g.LogText();
  EXPECT_EQ(pages.Hits("/plain"), 1u);

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
}

}  // namespace
}  // namespace glimpsor
