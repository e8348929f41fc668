// What the image endpoint says about the size of a picture, through the served service with a
// real Chromium pool and pages served on loopback: X-Capture-Clipped on every cut (width limit,
// height limit, pixel budget) and on nothing else, a viewport beyond the budget refused before a
// capture is queued, and a webp picture beyond the format's side refused as the request's fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/png.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

using support::pages::PageServer;
using testing::HttpResponse;

// A page `w` x `h` CSS pixels, its body included.
std::string Sized(int w, int h) {
  return "<!doctype html><html><body style='margin:0'><div style='width:" + std::to_string(w) +
         "px;height:" + std::to_string(h) + "px;background:rgb(0,128,0)'></div></body></html>";
}

config::Settings Base() {
  config::Settings s;
  s.capture_mode = config::CaptureMode::Context;
  s.workers = 1;
  s.chromium_width = 800;
  s.chromium_height = 600;
  return s;
}

TEST(CaptureSize, EveryCutIsSaidAndNothingElse) {
  PageServer pages;
  pages.SetHtml("/tall", Sized(800, 3000));
  pages.SetHtml("/wide", Sized(2000, 300));
  pages.SetHtml("/small", Sized(300, 200));
  config::Settings s = Base();
  s.max_capture_width = 1000;
  s.max_capture_height = 2000;
  s.max_capture_pixels = 800 * 1500;
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  struct Case {
    const char* query;
    std::string clipped;  // empty: no header
    support::pages::PngSize size;
  };
  const Case cases[] = {
      // The budget cuts before the height limit would.
      {"/tall", "800x1500 of 800x3000", {800, 1500}},
      {"/tall&full_page=true", "800x1500 of 800x3000", {800, 1500}},
      // The body of a narrower viewport grows to the page's 800 px.
      {"/tall&scale=2&width=400&height=300", "1600x750 of 1600x6000", {1600, 750}},
      {"/wide&full_page=true", "1000x600 of 2000x600", {1000, 600}},
      {"/small", "", {800, 200}},
      {"/small&selector=div", "", {300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The options follow the page's address unencoded: they are the endpoint's own.
    HttpResponse r = svc.Image(pages.Url(c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("X-Capture-Clipped"), c.clipped);
    EXPECT_EQ(support::pages::ReadPngSize(r.body), c.size);
  }
}

TEST(CaptureSize, PicturesThatCannotBeMadeAreTheRequestsFault) {
  PageServer pages;
  pages.SetHtml("/tall", Sized(800, 20000));
  pages.SetHtml("/short", Sized(800, 1000));
  config::Settings s = Base();
  s.max_capture_pixels = 20'000'000;
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  struct Case {
    const char* query;
    const char* message;  // in the error document
    std::size_t page_hits;
  };
  const Case cases[] = {
      // Viewports of more device pixels than the budget: refused before anything is queued.
      {"/tall&width=1500&height=2000&scale=3", "exceed the limit of 20000000", 0},
      {"/tall&width=3840&height=4096&scale=2", "exceed the limit of 20000000", 0},
      // Known once the page is measured: the page is loaded, nothing is drawn.
      {"/tall&format=webp&full_page=true",
       "unable to capture rendered image: webp pictures are at most 16383 pixels a side, this one "
       "is 800x20000",
       1},
  };
  std::size_t hits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse r = svc.Image(pages.Url(c.query));
    EXPECT_EQ(r.status, 400) << r.body;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["code"], (nlohmann::json{{"name", "InvalidParameter"}, {"status", 400}}));
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    hits += c.page_hits;
    EXPECT_EQ(pages.Hits("/tall"), hits);
  }
  // Within the format's side, webp is drawn, beyond the viewport too.
  HttpResponse ok = svc.Image(pages.Url("/short&format=webp"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body.substr(8, 4), "WEBP");
}

}  // namespace
}  // namespace glimpsor::server
