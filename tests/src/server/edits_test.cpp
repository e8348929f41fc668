// The page edits a query may carry, through the served service: real HTTP on loopback, a real
// Chromium pool, a page served on loopback. A click opens a tab in the picture, consent banners
// are answered, ads are blocked and hidden, and values of the wrong form are refused before any
// capture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/pixels.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;
using support::pages::PageServer;
using support::pages::Rgba;

// One worker reusing its page, with the blocking options' packages of the source tree.
config::Settings Settings() {
  config::Settings s;
  s.capture_mode = config::CaptureMode::Page;
  s.workers = 1;
  s.blocker_dir = GLIMPSOR_SOURCE_DIR "/deploy/blocker";
  return s;
}

// The pixel at (10, 10) of the picture of `target` (the page's address and the query after it).
Rgba Corner(Served& svc, const std::string& target) {
  testing::HttpResponse r = svc.Image(target);
  EXPECT_EQ(r.status, 200) << r.body;
  auto pixels = support::pages::DecodePng(r.body);
  return pixels ? pixels->At(10, 10) : Rgba{};
}

TEST(PageEdits, QueryEditsThroughTheEndpoint) {
  PageServer pages;
  pages.SetHtml("/tabs",
                "<html><body style='margin:0'><div style='height:100vh'></div>"
                "<div id='tab' style='display:none;position:absolute;left:0;top:0;width:100px;"
                "height:100px;background:rgb(220,220,0)'></div>"
                "<button id='open' style='position:absolute;left:300px;top:200px' "
                "onclick=\"document.getElementById('tab').style.display='block'\">open</button>"
                "</body></html>");
  Served svc(Settings());
  ASSERT_TRUE(svc.Ready());
  auto corner = [&](const std::string& query) { return Corner(svc, pages.Url("/tabs") + query); };
  EXPECT_EQ(corner("&click=%23open"), (Rgba{220, 220, 0, 255}));
  EXPECT_EQ(corner(""), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(corner("&block_cookie_banners=true"), (Rgba{255, 255, 255, 255}));

  const std::size_t hits = pages.Hits("/tabs");
  struct Case {
    std::string query;
    std::string message;
  } refused[] = {
      {"&click=" + std::string(257, 'a'), "invalid click: " + std::string(64, 'a')},
      {"&block_cookie_banners=please", "invalid block_cookie_banners: please"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query.substr(0, 40));
    testing::HttpResponse r = svc.Image(pages.Url("/tabs") + c.query);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false)["message"], c.message) << r.body;
  }
  EXPECT_EQ(pages.Hits("/tabs"), hits) << "refused requests capture nothing";
}

TEST(PageEdits, AdsBlockedThroughTheEndpoint) {
  // On 127.0.0.2: EasyList turns its generic hiding off on 127.0.0.1 and localhost.
  PageServer pages("127.0.0.2");
  support::pages::Page script;
  script.content_type = "text/javascript";
  script.body = "window.ad = true;";
  pages.Set("/ads/cbr.js", script);
  pages.SetHtml("/ad",
                "<html><body style='margin:0'><div class='ad-slot' style='height:50px;"
                "background:rgb(220,0,0)'></div><script src='/ads/cbr.js'></script>"
                "</body></html>");
  Served svc(Settings());
  ASSERT_TRUE(svc.Ready());
  auto corner = [&](const std::string& query) { return Corner(svc, pages.Url("/ad") + query); };
  EXPECT_EQ(corner("&block_ads=true"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(pages.Hits("/ads/cbr.js"), 0u);
  EXPECT_EQ(corner("&block_ads=false"), (Rgba{220, 0, 0, 255}));
  EXPECT_EQ(pages.Hits("/ads/cbr.js"), 1u);

  testing::HttpResponse r = svc.Image(pages.Url("/ad") + "&block_ads=please");
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false)["message"], "invalid block_ads: please") << r.body;
}

}  // namespace
}  // namespace glimpsor::server
