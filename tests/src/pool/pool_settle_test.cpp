// When the picture is taken, with real Chromium on pages served on loopback: a page that draws
// after its load event (content fetched late, a web font served late, CSS and script-driven
// animations) is captured once it has settled, and at its load event under wait_until=load; pages
// that never settle (endless animations, a request that never ends, a font that never loads) are
// captured within the limits; scroll_page brings in what a page loads as it is scrolled, within
// the height limit however the page grows; the main document's status comes with the picture.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pixels.hpp"

using namespace std::chrono_literals;
namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::WaitUntil;
using pool::testing::Delivery;
using pool::testing::kShortLimit;
using pool::testing::RealPool;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kGreen{0, 160, 0, 255};
constexpr Rgba kBlue{0, 0, 200, 255};

// A 200 x 200 box at the top left corner of a body that fills the viewport.
const std::string kBody = "<body style='margin:0'><div style='height:100vh'></div>";

// The box arrives with data fetched at load, which the server answers 500 ms later.
const std::string kFetched = "<html>" + kBody +
                             "<script>fetch('/data').then(r=>r.text()).then(t=>{"
                             "const d=document.createElement('div');d.id='box';"
                             "d.style.cssText='position:absolute;left:0;top:0;width:200px;"
                             "height:200px;background:'+t;document.body.appendChild(d)})"
                             "</script></body></html>";

// A box whose colour a one-second CSS animation takes from red to green and keeps.
const std::string kCssAnimation =
    "<html><head><style>@keyframes go{from{background:rgb(200,0,0)}to{background:rgb(0,160,0)}}"
    "#box{position:absolute;left:0;top:0;width:200px;height:200px;background:rgb(200,0,0);"
    "animation:go 1s linear forwards}</style></head>" +
    kBody + "<div id='box'></div></body></html>";

// A box that a script, frame by frame for a second, takes from red to blue (as charts draw their
// opening animation).
const std::string kFrameAnimation =
    "<html>" + kBody +
    "<canvas id='c' width='200' height='200' style='position:absolute;left:0;top:0'></canvas>"
    "<script>const g=document.getElementById('c').getContext('2d');let t0=null;"
    "function draw(t){if(t0===null)t0=t;const k=Math.min(1,(t-t0)/1000);"
    "g.fillStyle=k<1?'rgb(200,0,0)':'rgb(0,0,200)';g.fillRect(0,0,200,200);"
    "if(k<1)requestAnimationFrame(draw)}requestAnimationFrame(draw)</script></body></html>";

// Never settles: an endless CSS animation, an endless frame loop and a script that polls.
const std::string kEndless =
    "<html><head><style>@keyframes spin{to{transform:rotate(360deg)}}"
    "#s{position:absolute;left:300px;top:0;width:50px;height:50px;background:#333;"
    "animation:spin 1s linear infinite}</style></head>" +
    kBody +
    "<div id='s'></div><canvas id='c' width='200' height='200'></canvas><script>"
    "const g=document.getElementById('c').getContext('2d');"
    "(function f(t){g.fillStyle='rgb('+(Math.floor(t)%255)+',0,0)';g.fillRect(0,0,200,200);"
    "requestAnimationFrame(f)})(0);"
    "setInterval(()=>fetch('/poll',{cache:'no-store'}).catch(()=>{}),50)</script></body></html>";

// A box shown 300 ms after the load event by a timer, with a 500 ms fade in (as consent banners
// show themselves): a class toggled by the timer starts a CSS transition.
const std::string kTimerShown =
    "<html><head><style>#box{position:absolute;left:0;top:0;width:200px;height:200px;"
    "background:rgb(0,160,0);opacity:0;transition:opacity .5s linear}#box.in{opacity:1}"
    "</style></head>" +
    kBody +
    "<div id='box'></div><script>addEventListener('load',()=>setTimeout(()=>"
    "document.getElementById('box').classList.add('in'),300))</script></body></html>";

// Busy for ever with short timers: a 100 ms setInterval that moves a box and a setTimeout chain
// that polls the server.
const std::string kTimerLoops =
    "<html>" + kBody +
    "<div id='b' style='position:absolute;left:0;top:0;width:50px;height:50px;background:#333'>"
    "</div><script>let n=0;setInterval(()=>{document.getElementById('b').style.left="
    "(++n%10)*20+'px'},100);"
    "(function poll(){fetch('/poll',{cache:'no-store'}).catch(()=>{})"
    ".finally(()=>setTimeout(poll,100))})();"
    "(function tick(){setTimeout(tick,50)})()</script></body></html>";

// Text in a web font shown only once the font has loaded (font-display: block), which the page
// asks for after its load event (as a script that renders the page would).
std::string FontPage(const std::string& font_path) {
  return "<html><head><style>@font-face{font-family:late;src:url('" + font_path +
         "') format('truetype');font-display:block}"
         "p{font:80px serif;margin:0;position:absolute;left:0;top:0;color:#000}"
         ".late{font-family:late}</style></head>" +
         kBody +
         "<p>MMMM</p><script>addEventListener('load',()=>"
         "document.querySelector('p').className='late')</script></body></html>";
}

// A request that never ends, started at load.
const std::string kHangingRequest = "<html>" + kBody +
                                    "<p>waits for ever</p><script>fetch('/hang')"
                                    "</script></body></html>";

// Appends a green block of 400 px, fetched, once it is scrolled to its bottom (once).
const std::string kScrollLoaded =
    "<html><body style='margin:0'><div style='height:2000px;background:#eee'></div><script>"
    "let loaded=false;addEventListener('scroll',()=>{"
    "if(loaded||scrollY+innerHeight<document.documentElement.scrollHeight-10)return;"
    "loaded=true;fetch('/data').then(r=>r.text()).then(t=>{const d=document.createElement('div');"
    "d.id='more';d.style.cssText='height:400px;background:'+t;document.body.appendChild(d)})});"
    "</script></body></html>";

// Grows by 2000 px on every scroll event, and (with `back`) scrolls itself back to the top.
std::string Endless(bool back) {
  return std::string(
             "<html><body style='margin:0'><div style='height:2000px'></div><script>"
             "addEventListener('scroll',()=>{const d=document.createElement('div');"
             "d.style.cssText='height:2000px;background:#abc';document.body.appendChild(d);") +
         (back ? "scrollTo(0,0);" : "") + "});</script></body></html>";
}

// A web font for the late-font page, from the fonts the service's machines have.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How many pixels of the rectangle are far from white.
int Inked(const pages::Pixels& p, std::uint32_t w, std::uint32_t h) {
  int n = 0;
  for (std::uint32_t y = 0; y < h && y < p.height; ++y) {
    for (std::uint32_t x = 0; x < w && x < p.width; ++x) {
      const Rgba c = p.At(x, y);
      if (c.r + c.g + c.b < 300) ++n;
    }
  }
  return n;
}

class PoolSettle : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    pages::Page data;
    data.body = "rgb(0,160,0)";
    data.content_type = "text/plain";
    data.delay = 500ms;
    server_.Set("/data", data);
    server_.SetHtml("/fetched", kFetched);
    server_.SetHtml("/css", kCssAnimation);
    server_.SetHtml("/frames", kFrameAnimation);
    server_.SetHtml("/timer", kTimerShown);
    server_.SetHtml("/timer-loops", kTimerLoops);
    server_.SetHtml("/endless", kEndless);
    server_.SetHtml("/hanging", kHangingRequest);
    server_.SetHtml("/scrolled", kScrollLoaded);
    server_.SetHtml("/grows", Endless(false));
    server_.SetHtml("/grows-back", Endless(true));
    server_.SetHtml("/late-font", FontPage("/font"));
    server_.SetHtml("/lost-font", FontPage("/font-hangs"));
    pages::Page font;
    font.body = ReadFile(kFontFile);
    ASSERT_FALSE(font.body.empty()) << kFontFile << " (fonts-noto-core, see scripts/setup)";
    font.content_type = "font/ttf";
    font.delay = 1500ms;
    server_.Set("/font", font);
    pages::Page hang;
    hang.mode = pages::Page::Mode::Hang;
    server_.Set("/hang", hang);
    server_.Set("/font-hangs", hang);
    pages::Page missing;
    missing.status = 404;
    missing.body = "<html><body><h1>not here</h1></body></html>";
    server_.Set("/missing", missing);
    pages::Page broken = missing;
    broken.status = 500;
    server_.Set("/broken", broken);
    pages::Page moved;
    moved.status = 302;
    moved.location = "/missing";
    server_.Set("/moved", moved);
    pages::Page moved_ok = moved;
    moved_ok.location = "/plain";
    server_.Set("/moved-ok", moved_ok);
  }

  Delivery Take(const std::string& path, CaptureOptions o = {}) {
    return Capture(CaptureRequest{server_.Url(path), o});
  }

  // The decoded picture of a delivery (an empty one, with a failure, when there is none).
  pages::Pixels Pixels(const Delivery& d, const std::string& what) {
    const std::string* png = d.Image();
    EXPECT_NE(png, nullptr) << what << ": " << d.Describe();
    if (!png) return {};
    auto p = pages::DecodePng(*png);
    EXPECT_TRUE(p) << what;
    return p ? *p : pages::Pixels{};
  }
};

// What each page shows at the centre of its box once settled, and at its load event.
TEST_P(PoolSettle, PagesThatDrawAfterLoadAreCapturedOnceSettled) {
  struct Case {
    const char* path;
    Rgba settled;
  } cases[] = {
      {"/fetched", kGreen},
      {"/css", kGreen},
      {"/frames", kBlue},
      {"/timer", kGreen},
  };
  Start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto settled = Pixels(Take(c.path), "settled");
    if (settled.width > 100) {
      EXPECT_EQ(settled.At(100, 100), c.settled);
    }
    CaptureOptions load;
    load.wait_until = WaitUntil::Load;
    auto early = Pixels(Take(c.path, load), "at load");
    if (early.width > 100) {
      EXPECT_NE(early.At(100, 100), c.settled);
    }
  }
}

TEST_P(PoolSettle, NetworkIdleWaitsForTheLateContentToo) {
  Start(1);
  CaptureOptions idle;
  idle.wait_until = WaitUntil::NetworkIdle;
  auto p = Pixels(Take("/fetched", idle), "networkidle");
  if (p.width > 100) {
    EXPECT_EQ(p.At(100, 100), kGreen);
  }
}

// A web font served 1.5 s late is drawn; under wait_until=load its text is not there yet.
TEST_P(PoolSettle, ALateWebFontIsInThePicture) {
  Start(1);
  auto settled = Pixels(Take("/late-font"), "settled");
  EXPECT_GT(Inked(settled, 400, 120), 500);
  CaptureOptions load;
  load.wait_until = WaitUntil::Load;
  auto early = Pixels(Take("/late-font", load), "at load");
  EXPECT_EQ(Inked(early, 400, 120), 0);
}

// Pages that never settle are captured once the settle limit has passed, well within the job's
// time limit (which a settle that waited for them would exceed).
TEST_P(PoolSettle, PagesThatNeverSettleAreCapturedAtTheLimit) {
  settings_.chromium_timeout = kShortLimit;
  settings_.settle_limit = 2s;
  Start(1);
  for (const char* path : {"/endless", "/hanging", "/lost-font", "/timer-loops"}) {
    for (WaitUntil w : {WaitUntil::Settled, WaitUntil::NetworkIdle}) {
      CaptureOptions o;
      o.wait_until = w;
      ExpectImage(Take(path, o), std::string(path) + " " + std::string(pool::WaitUntilName(w)));
    }
  }
}

// scroll_page brings in what the page loads once scrolled to its bottom, and the page is captured
// from its top.
TEST_P(PoolSettle, ScrollingLoadsWhatComesIntoView) {
  Start(1);
  CaptureOptions o;
  o.full_page = true;
  auto plain = ExpectImage(Take("/scrolled", o), "not scrolled");
  EXPECT_EQ(plain.height, 2000u);
  o.scroll_page = true;
  auto scrolled = Pixels(Take("/scrolled", o), "scrolled");
  ASSERT_EQ(scrolled.height, 2400u);
  EXPECT_EQ(scrolled.At(10, 2200), kGreen);
  EXPECT_EQ(scrolled.At(10, 10), (Rgba{238, 238, 238, 255})) << "back at the top";
}

// A page that grows for ever as it is scrolled, or scrolls itself back as well, is scrolled down
// to the height limit at most.
TEST_P(PoolSettle, ScrollingIsBoundedOnPagesThatGrowForEver) {
  settings_.chromium_timeout = kShortLimit;
  settings_.max_capture_height = 8000;
  Start(1);
  for (const char* path : {"/grows", "/grows-back"}) {
    CaptureOptions o;
    o.full_page = true;
    o.scroll_page = true;
    auto size = ExpectImage(Take(path, o), path);
    EXPECT_LE(size.height, 8000u) << path;
    EXPECT_GT(size.height, 2000u) << path << ": scrolled at all";
  }
}

// The picture carries the main document's status, after redirects; fail_on_status turns a 4xx or
// 5xx into a BadGateway failure without a picture.
TEST_P(PoolSettle, TheTargetsStatusComesWithThePicture) {
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/plain", 200}, {"/missing", 404}, {"/broken", 500}, {"/moved", 404}, {"/moved-ok", 200}};
  Start(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Delivery d = Take(c.path);
    ASSERT_NE(d.Shot(), nullptr) << d.Describe();
    EXPECT_EQ(d.Shot()->target_status, c.status);
    CaptureOptions strict;
    strict.fail_on_status = true;
    Delivery s = Take(c.path, strict);
    if (c.status < 400) {
      ASSERT_NE(s.Shot(), nullptr) << s.Describe();
      EXPECT_EQ(s.Shot()->target_status, c.status);
      continue;
    }
    const glimpsor::errors::Error* e = s.Error();
    ASSERT_NE(e, nullptr) << s.Describe();
    EXPECT_EQ(e->code, glimpsor::errors::ErrBadGateway);
    EXPECT_EQ(e->msg, "target answered " + std::to_string(c.status));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolSettle, pool::testing::kAllModes, pool::testing::ModeParamName);

}  // namespace
