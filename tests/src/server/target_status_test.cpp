// The target's status through the served service: real HTTP on loopback, a real Chromium pool,
// pages served on loopback that answer 200, 404 and 500. Every picture says the status of the page
// it shows; fail_on_status answers a failing page with 502 instead of a picture; a wait_until word
// outside the list is refused before any capture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;
using support::pages::Page;
using support::pages::PageServer;

TEST(TargetStatus, EveryPictureSaysItAndFailOnStatusRefusesFailingPages) {
  PageServer pages;
  pages.SetHtml("/ok", "<html><body><h1>fine</h1></body></html>");
  for (int status : {404, 500}) {
    Page p;
    p.status = status;
    p.body = "<html><body><h1>" + std::to_string(status) + "</h1></body></html>";
    pages.Set("/" + std::to_string(status), p);
  }
  config::Settings s;
  s.capture_mode = config::CaptureMode::Page;
  s.workers = 1;
  // Kept pictures must not answer a request that asks to fail on the same page's status.
  s.cache_ttl = std::chrono::minutes(5);
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  struct Case {
    std::string path;
    bool fail_on_status;
    long answer;
    std::string target_status;  // the header, on a picture
  } cases[] = {
      {"/ok", false, 200, "200"}, {"/404", false, 200, "404"}, {"/500", false, 200, "500"},
      {"/ok", true, 200, "200"},  {"/404", true, 502, ""},     {"/500", true, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.fail_on_status ? " fail_on_status" : ""));
    const std::string url = pages.Url(c.path) + (c.fail_on_status ? "&fail_on_status=true" : "");
    testing::HttpResponse r = svc.Image(url);
    ASSERT_EQ(r.status, c.answer) << r.body;
    if (c.answer == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("X-Target-Status"), c.target_status);
      continue;
    }
    EXPECT_FALSE(r.HasHeader("X-Target-Status"));
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["code"]["name"], "BadGateway") << r.body;
    EXPECT_EQ(body["code"]["status"], 502) << r.body;
    EXPECT_EQ(body["message"], "target answered " + c.path.substr(1)) << r.body;
  }
}

TEST(TargetStatus, WaitUntilWordsOutsideTheListAreRefused) {
  PageServer pages;
  pages.SetHtml("/ok", "<html><body><h1>fine</h1></body></html>");
  config::Settings s;
  s.capture_mode = config::CaptureMode::Page;
  s.workers = 1;
  Served svc(s);
  ASSERT_TRUE(svc.Ready());
  for (const char* word : {"idle", "Load", "networkidle0", "domcontentloaded", "", "settled%20"}) {
    SCOPED_TRACE(word);
    testing::HttpResponse r = svc.Image(pages.Url("/ok") + "&wait_until=" + word);
    ASSERT_EQ(r.status, 400) << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    const std::string shown = std::string(word) == "settled%20" ? "settled " : word;
    EXPECT_EQ(body["message"], "invalid wait_until: " + shown) << r.body;
  }
  EXPECT_EQ(pages.Hits("/ok"), 0u) << "refused requests capture nothing";
}

}  // namespace
}  // namespace glimpsor::server
