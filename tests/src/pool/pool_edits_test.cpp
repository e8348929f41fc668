// Page edits with real Chromium on pages served on loopback, in each capture mode: hidden and
// removed elements, added style, a click, a script, blocked resource types and URLs; what each
// does to the picture and to the requests the page server sees, that a warm worker's next job
// keeps none of it, that a style sheet's imports are held to the target rule, and how scripts,
// clicks and selectors that go wrong fail within the limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pixels.hpp"

namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::PageEdits;
using pool::testing::Delivery;
using pool::testing::kShortLimit;
using pool::testing::RealPool;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kRed{200, 0, 0, 255};
constexpr Rgba kGreen{0, 160, 0, 255};
constexpr Rgba kNavy{0, 0, 160, 255};
constexpr Rgba kYellow{220, 220, 0, 255};
constexpr Rgba kTeal{0, 128, 128, 255};

// A red square in the top left corner; a green strip over a navy one below it; a closed tab and
// the button that opens it; a link to another page; an image and a fetch the server counts.
const char* const kEdits =
    "<html><body style='margin:0'><div style='height:100vh'></div>"
    "<div id='square' style='position:absolute;left:0;top:0;width:100px;height:100px;"
    "background:rgb(200,0,0)'></div>"
    "<div style='position:absolute;left:0;top:200px;width:100px'>"
    "<div class='strip' style='height:50px;background:rgb(0,160,0)'></div>"
    "<div style='height:50px;background:rgb(0,0,160)'></div></div>"
    "<div id='tab' style='display:none;position:absolute;left:300px;top:0;width:100px;"
    "height:100px;background:rgb(220,220,0)'></div>"
    "<button id='open' style='position:absolute;left:300px;top:200px;width:80px;height:40px' "
    "onclick=\"document.getElementById('tab').style.display='block'\">open</button>"
    "<a id='away' href='/other' style='position:absolute;left:500px;top:200px'>away</a>"
    "<img src='/pic.svg' style='position:absolute;left:600px;top:0;width:20px;height:20px'>"
    "<script>fetch('/api?n=1')</script></body></html>";
const char* const kOther = "<html><body style='margin:0;background:rgb(0,0,160)'></body></html>";

class PoolEdits : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    server_.SetHtml("/edits", kEdits);
    server_.SetHtml("/other", kOther);
    pages::Page svg;
    svg.content_type = "image/svg+xml";
    svg.body =
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20'><rect width='20' "
        "height='20' fill='rgb(0,0,160)'/></svg>";
    server_.Set("/pic.svg", svg);
    pages::Page api;
    api.content_type = "application/json";
    api.body = "{}";
    server_.Set("/api", api);
  }

  Delivery Edited(const PageEdits& edits, const std::string& path = "/edits") {
    return Capture(CaptureRequest{server_.Url(path), CaptureOptions{.edits = edits}});
  }
  std::optional<pages::Pixels> Pixels(const PageEdits& edits, const std::string& path = "/edits") {
    Delivery d = Edited(edits, path);
    const std::string* image = d.Image();
    EXPECT_NE(image, nullptr) << d.Describe();
    if (!image) return std::nullopt;
    auto pixels = pages::DecodePng(*image);
    EXPECT_TRUE(pixels);
    return pixels;
  }
};

// A pixel and the colour it must have.
struct Spot {
  std::uint32_t x, y;
  Rgba colour;
};

TEST_P(PoolEdits, EachEditShowsInThePictureAndIsGoneForTheNextJob) {
  Start(1);
  // The page as it is, for the next job after each edit.
  const std::vector<Spot> plain = {
      {10, 10, kRed}, {10, 210, kGreen}, {310, 10, kWhite}, {700, 500, kWhite}};
  struct Case {
    const char* name;
    PageEdits edits;
    std::vector<Spot> spots;
  };
  const Case cases[] = {
      {"hidden: invisible, its place kept",
       {.hide_selectors = {"#square", "[style*=\"rgb(0, 160\"]"}},
       {{10, 10, kWhite}, {10, 210, kGreen}}},
      {"hidden by attribute and class",
       {.hide_selectors = {"div[id='square']", ".strip"}},
       {{10, 10, kWhite}, {10, 210, kWhite}, {10, 260, kNavy}}},
      {"removed: what follows moves up", {.remove_selectors = {".strip"}}, {{10, 210, kNavy}}},
      {"style", {.css = "body{background:rgb(0,128,128)}"}, {{700, 500, kTeal}, {10, 10, kRed}}},
      {"click opens the tab", {.click = "#open"}, {{310, 10, kYellow}}},
      {"click that leaves the page: the new page is captured",
       {.click = "#away"},
       {{10, 10, kNavy}, {700, 500, kNavy}}},
      {"script",
       {.script = "document.body.style.background = 'rgb(0,128,128)'"},
       {{700, 500, kTeal}}},
      {"async script awaited",
       {.script = "new Promise((r) => setTimeout(() => {"
                  "document.getElementById('square').remove(); r(1); }, 500))"},
       {{10, 10, kWhite}}},
      {"script that navigates", {.script = "location.href = '/other'"}, {{700, 500, kNavy}}},
      {"script that opens a window", {.script = "window.open('/other'); 1"}, {{10, 10, kRed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = Pixels(c.edits);
    ASSERT_TRUE(edited);
    for (const auto& s : c.spots)
      EXPECT_EQ(edited->At(s.x, s.y), s.colour) << s.x << "," << s.y;
    auto next = Pixels({});
    ASSERT_TRUE(next);
    for (const auto& s : plain)
      EXPECT_EQ(next->At(s.x, s.y), s.colour) << "next job " << s.x << "," << s.y;
  }
}

TEST_P(PoolEdits, BlockedRequestsNeverReachTheServer) {
  Start(1);
  struct Case {
    const char* name;
    PageEdits edits;
    const char* path;  // what is blocked
  };
  const Case cases[] = {
      {"images", {.block_resources = {"image"}}, "/pic.svg"},
      {"fetches", {.block_resources = {"xhr", "font"}}, "/api"},
      {"a URL pattern", {.block_urls = {"http://*/api?n=*"}}, "/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.Hits(c.path);
    ASSERT_TRUE(Pixels(c.edits));
    EXPECT_EQ(server_.Hits(c.path), before);
    EXPECT_GT(server_.Hits("/edits"), 0u);
    // The next job loads it again.
    ASSERT_TRUE(Pixels({}));
    EXPECT_TRUE(pool::testing::Eventually([&] { return server_.Hits(c.path) > before; }));
  }
  // Another pattern lets the page's requests through.
  const std::size_t images = server_.Hits("/pic.svg");
  ASSERT_TRUE(Pixels({.block_urls = {"*/nothing-here*"}}));
  EXPECT_TRUE(pool::testing::Eventually([&] { return server_.Hits("/pic.svg") > images; }));

  // WebSockets: the page's constructor refuses to connect, for this job only.
  server_.SetHtml("/socket",
                  "<html><body style='margin:0'><script>try { new WebSocket('ws://127.0.0.1:9/');"
                  "document.body.style.background = 'rgb(0,160,0)' } catch (e) {"
                  "document.body.style.background = 'rgb(200,0,0)' }</script></body></html>");
  auto blocked = Pixels({.block_resources = {"websocket"}}, "/socket");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->At(5, 5), kRed);
  auto open = Pixels({}, "/socket");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->At(5, 5), kGreen);
}

TEST_P(PoolEdits, EditsThatGoWrongFailWithinTheLimitAndTheWorkerServesOn) {
  settings_.chromium_timeout = kShortLimit;
  Start(1);
  const std::string url = server_.Url("/edits");
  struct Case {
    const char* name;
    PageEdits edits;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"throwing script",
       {.script = "throw new Error('no luck')"},
       "unable to run script: Error: no luck",
       "Error: no luck"},
      {"thrown value", {.script = "throw 'plain'"}, "unable to run script: plain", "plain"},
      {"rejected promise",
       {.script = "Promise.reject(new TypeError('later'))"},
       "unable to run script: TypeError: later",
       "later"},
      {"syntax error", {.script = "}{"}, "unable to run script: SyntaxError", "SyntaxError"},
      {"hidden selector with a bracket",
       {.hide_selectors = {"div["}},
       "unable to evaluate rendering",
       "not a valid selector"},
      {"removed selector that closes its rule",
       {.remove_selectors = {"a{} body"}},
       "unable to evaluate rendering",
       "not a valid selector"},
      {"click on a selector that never appears",
       {.click = "#never"},
       "unable to evaluate rendering",
       "context deadline exceeded"},
      {"endless script",
       {.script = "for (;;) {}"},
       "unable to run script: the script ran until the capture's time limit",
       "time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery d = Edited(c.edits);
    const auto* e = d.Error();
    ASSERT_NE(e, nullptr) << d.Describe();
    EXPECT_EQ(e->code.status, 500);
    EXPECT_EQ(e->msg.rfind(c.message, 0), 0u) << e->msg;
    ASSERT_NE(e->err, nullptr);
    EXPECT_NE(e->err->Text().find(c.cause), std::string::npos) << e->err->Text();
    // The worker serves the next job as it would have without the failure.
    auto next = Pixels({});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->At(10, 10), kRed);
  }
}

TEST_P(PoolEdits, AStyleSheetsImportsAreHeldToTheTargetRule) {
  // A style sheet on another address, which the restricting rule refuses: only "localhost", the
  // page's own host, is allowed.
  pages::PageServer other("127.0.0.2");
  pages::Page sheet;
  sheet.content_type = "text/css";
  sheet.body = "body { background: rgb(0, 128, 128) }";
  other.Set("/x.css", sheet);
  const std::string url = "http://localhost:" + std::to_string(server_.Port()) + "/edits";
  const PageEdits edits{.css = "@import url(" + other.Url("/x.css") + ");"};
  Start(1);
  Delivery open = Capture(CaptureRequest{url, {.edits = edits}});
  ASSERT_NE(open.Image(), nullptr) << open.Describe();
  EXPECT_EQ(pages::DecodePng(*open.Image())->At(700, 500), kTeal);
  EXPECT_EQ(other.Hits("/x.css"), 1u);
  StopPool();

  settings_.target_policy = glimpsor::config::TargetPolicy::Public;
  settings_.target_hosts = {"localhost"};
  Start(1);
  Delivery restricted = Capture(CaptureRequest{url, {.edits = edits}});
  ASSERT_NE(restricted.Image(), nullptr) << restricted.Describe();
  EXPECT_EQ(pages::DecodePng(*restricted.Image())->At(700, 500), kWhite);
  EXPECT_EQ(other.Hits("/x.css"), 1u) << "the refused address was reached";
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolEdits, pool::testing::kAllModes, pool::testing::ModeParamName);

}  // namespace
