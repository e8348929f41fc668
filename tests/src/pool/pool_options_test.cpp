// The options of a capture request with real Chromium, on pages the test serves on loopback, in
// each capture mode: what each option does to the image, that a warm worker's next job keeps
// nothing of them, and how the options that name elements fail.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/image.hpp"
#include "tests/support/pages/pixels.hpp"

using namespace std::chrono_literals;
using core::Context;
namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::ImageHeader;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::testing::AppPage;
using pool::testing::Delivery;
using pool::testing::kShortLimit;
using pool::testing::RealPool;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

const char* const kEvaluateFailed = "unable to evaluate rendering";
const char* const kCaptureFailed = "unable to capture rendered image";

// The body fills the viewport and paints nothing; two boxes are placed on it.
const char* const kFill =
    "<html><body style='margin:0'><div style='height:100vh'></div>"
    "<div id='box' style='position:absolute;left:10px;top:20px;width:120px;height:80px;"
    "background:rgb(0,160,0)'></div>"
    "<div data-name=\"it's [x]\" style='position:absolute;left:200px;top:20px;width:60px;"
    "height:40px;background:rgb(0,0,160)'></div></body></html>";
// A body 100 px tall in a document 3000 px tall, painted to its bottom.
const char* const kTall =
    "<html><body style='margin:0;height:100px'><div style='position:absolute;left:0;top:0;"
    "width:100px;height:3000px;background:rgb(0,0,160)'></div></body></html>";
// Paints nothing on screen, green in print and navy in the dark.
const char* const kStyled =
    "<html><head><style>@media print{body{background:rgb(0,128,0)}}"
    "@media (prefers-color-scheme: dark){body{background:rgb(0,0,128)}}</style></head>"
    "<body style='margin:0'><div style='height:100vh'></div></body></html>";
// A red square appears in the top left corner a second after the page loaded.
const char* const kLate =
    "<html><body style='margin:0'><div style='height:100vh'></div><script>"
    "setTimeout(()=>{const d=document.createElement('div');d.id='late';"
    "d.style.cssText='position:fixed;left:0;top:0;width:100px;height:100px;"
    "background:rgb(200,0,0)';document.body.appendChild(d)},1000)</script></body></html>";
// Enough detail for the encoder's quality to matter.
const std::string kDetailed =
    "<html><body style='margin:0'><div style='height:100vh;font:14px serif;"
    "background:linear-gradient(45deg,#f00,#0f0,#00f)'>" +
    std::string(60, 'x') + "</div></body></html>";

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kBoxGreen{0, 160, 0, 255};
constexpr Rgba kNavyBox{0, 0, 160, 255};
constexpr Rgba kPrintGreen{0, 128, 0, 255};
constexpr Rgba kDarkNavy{0, 0, 128, 255};
constexpr Rgba kRed{200, 0, 0, 255};

class PoolOptions : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    server_.SetHtml("/fill", kFill);
    server_.SetHtml("/tall", kTall);
    server_.SetHtml("/styled", kStyled);
    server_.SetHtml("/late", kLate);
    server_.SetHtml("/detailed", kDetailed);
    server_.SetHtml("/app/graph/1", AppPage("graphs", 300, 200,
                                            "setTimeout(()=>{Quorvant.graphs.rendered=true},300)"));
  }

  // Captures `path` with `options`; the image, or "" after a failed expectation.
  std::string Image(const std::string& path, const CaptureOptions& options) {
    Delivery d = Capture(CaptureRequest{server_.Url(path), options});
    const std::string* image = d.Image();
    EXPECT_NE(image, nullptr) << path << ": " << d.Describe();
    return image ? *image : std::string();
  }
};

// "" when the two images are the same bytes; otherwise how they differ, in a few words.
std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::ostringstream out;
  out << pages::ReadImageHeader(got) << " against " << pages::ReadImageHeader(want);
  auto a = pages::DecodePng(got), b = pages::DecodePng(want);
  if (a && b && a->width == b->width && a->height == b->height) {
    for (std::size_t i = 0; i < a->rgba.size(); ++i) {
      if (a->rgba[i] == b->rgba[i]) continue;
      out << ", first at (" << i % a->width << "," << i / a->width << "): " << a->rgba[i]
          << " against " << b->rgba[i];
      break;
    }
  }
  return out.str();
}

// A pixel of a PNG and the colour it must have.
struct Spot {
  std::uint32_t x, y;
  Rgba colour;
};

TEST_P(PoolOptions, EachOptionShapesTheImage) {
  Start(1);
  using pool::ImageFormat;
  using pool::Media;
  struct Case {
    const char* name;
    const char* path;
    CaptureOptions options;
    ImageHeader header;
    std::optional<Spot> spot;
  };
  const Case cases[] = {
      {"defaults", "/fill", {}, {"png", {800, 600}, false}, Spot{15, 25, kBoxGreen}},
      {"viewport", "/fill", {.width = 400, .height = 300}, {"png", {400, 300}, false}, {}},
      {"scale", "/fill", {.width = 400, .height = 300, .scale = 2.0}, {"png", {800, 600}}, {}},
      {"element", "/fill", {.selector = "#box"}, {"png", {120, 80}}, Spot{60, 40, kBoxGreen}},
      {"element at scale 2", "/fill", {.scale = 2.0, .selector = "#box"}, {"png", {240, 160}}, {}},
      {"quoted selector",
       "/fill",
       {.selector = "[data-name=\"it's [x]\"]"},
       {"png", {60, 40}},
       Spot{30, 20, kNavyBox}},
      // The body is 100 px tall; what overflows it is drawn too, beyond the viewport.
      {"body and what overflows it", "/tall", {}, {"png", {800, 3000}}, Spot{5, 2995, kNavyBox}},
      {"full page", "/tall", {.full_page = true}, {"png", {800, 3000}}, Spot{5, 2995, kNavyBox}},
      // The probe still waits for the flag; the document is as tall as the viewport.
      {"full probed page", "/app/graph/1", {.full_page = true}, {"png", {800, 600}}, {}},
      {"jpeg",
       "/fill",
       {.width = 400, .height = 300, .format = ImageFormat::Jpeg},
       {"jpeg", {400, 300}},
       {}},
      {"webp", "/fill", {.format = ImageFormat::Webp}, {"webp", {800, 600}}, {}},
      {"print", "/styled", {.media = Media::Print}, {"png", {800, 600}}, Spot{5, 5, kPrintGreen}},
      {"dark",
       "/styled",
       {.color_scheme = pool::ColorScheme::Dark},
       {"png", {800, 600}},
       Spot{5, 5, kDarkNavy}},
      {"screen, light",
       "/styled",
       {.media = Media::Screen, .color_scheme = pool::ColorScheme::Light},
       {"png", {800, 600}},
       Spot{5, 5, kWhite}},
      {"no background",
       "/styled",
       {.omit_background = true},
       {"png", {800, 600}, true},
       Spot{5, 5, kClear}},
      // Painted everywhere: the encoder leaves the alpha channel out.
      {"no background, painted in print",
       "/styled",
       {.omit_background = true, .media = Media::Print},
       {"png", {800, 600}},
       Spot{5, 5, kPrintGreen}},
      {"webp without background",
       "/styled",
       {.format = ImageFormat::Webp, .omit_background = true},
       {"webp", {800, 600}, true},
       {}},
      {"waits for an element",
       "/late",
       {.wait_for = "#late"},
       {"png", {800, 600}},
       Spot{5, 5, kRed}},
      {"waits out a delay", "/late", {.delay = 2500ms}, {"png", {800, 600}}, Spot{5, 5, kRed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Image(c.path, c.options);
    EXPECT_EQ(pages::ReadImageHeader(image), c.header);
    if (!c.spot) continue;
    auto pixels = pages::DecodePng(image);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->At(c.spot->x, c.spot->y), c.spot->colour);
  }

  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Webp}) {
    const std::string low = Image("/detailed", {.format = f, .quality = 10});
    const std::string high = Image("/detailed", {.format = f, .quality = 95});
    EXPECT_EQ(pages::ReadImageHeader(low).format, pool::FormatName(f));
    EXPECT_LT(low.size(), high.size()) << pool::FormatName(f);
  }
}

// Where a worker's jobs share its browser.
using WarmPoolOptions = PoolOptions;

TEST_P(WarmPoolOptions, TheWorkersNextJobKeepsNothingOfTheOptions) {
  // One worker takes every job: in the page mode, the same page.
  Start(1);
  const std::string plain = Image("/styled", {});
  const std::string boxed = Image("/fill", {});
  ASSERT_FALSE(plain.empty());
  const CaptureOptions asked[] = {
      {.scale = 2.0, .omit_background = true, .media = pool::Media::Print},
      {.width = 500,
       .height = 400,
       .full_page = true,
       .selector = "#box",
       .omit_background = true,
       .color_scheme = pool::ColorScheme::Dark},
      {.scale = 3.0, .full_page = true, .format = pool::ImageFormat::Jpeg, .quality = 20},
      {.format = pool::ImageFormat::Webp, .omit_background = true, .media = pool::Media::Screen},
  };
  for (const auto& options : asked) {
    SCOPED_TRACE((pool::CaptureRequest{"", options}.Key()));
    EXPECT_NE(Difference(Image("/styled", options), plain), "");
    // Byte for byte what a first job without options gave.
    EXPECT_EQ(Difference(Image("/styled", {}), plain), "");
    EXPECT_EQ(Difference(Image("/fill", {}), boxed), "");
  }
}

TEST_P(PoolOptions, ElementsThatCannotBeFoundFailTheJobAndTheWorkerServesOn) {
  settings_.chromium_timeout = kShortLimit;
  Start(1);
  struct Case {
    const char* name;
    CaptureOptions options;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      // Invalid selectors fail at once, whatever they contain.
      {"open bracket", {.selector = "div["}, kCaptureFailed, "not a valid selector"},
      {"quotes", {.selector = "\"]);throw 1;//"}, kCaptureFailed, "not a valid selector"},
      {"quote in a name", {.selector = "a\"b"}, kCaptureFailed, "not a valid selector"},
      {"invalid wait", {.wait_for = "p:unknown(1)"}, kEvaluateFailed, "not a valid selector"},
      // Waited for until the job's time limit.
      {"never there", {.wait_for = "#never"}, kEvaluateFailed, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Capture(CaptureRequest{server_.Url("/fill"), c.options}), server_.Url("/fill"),
                  c.message, c.cause);
  }

  // A delay ends with the job: here the requester gives up while it runs.
  server_.SetHtml("/beacon",
                  "<html><body><p>x</p><script>onload=()=>fetch('/loaded')</script>"
                  "</body></html>");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, job_ctx = ctx] {
    return Capture(CaptureRequest{server_.Url("/beacon"), {.delay = 10000ms}}, job_ctx);
  });
  ASSERT_TRUE(pool::testing::Eventually([&] { return server_.Hits("/loaded") > 0; }));
  std::this_thread::sleep_for(500ms);  // from the load to the delay
  cancel();
  // Cut short: a delay waited out would end in the screenshot, with its message.
  ExpectFailure(waiting.get(), server_.Url("/beacon"), kEvaluateFailed, "context canceled");

  EXPECT_EQ(pages::ReadImageHeader(Image("/fill", {})), (ImageHeader{"png", {800, 600}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolOptions, pool::testing::kAllModes,
                         pool::testing::ModeParamName);
INSTANTIATE_TEST_SUITE_P(Modes, WarmPoolOptions, pool::testing::kWarmModes,
                         pool::testing::ModeParamName);

}  // namespace
