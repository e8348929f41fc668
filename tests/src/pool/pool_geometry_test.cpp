// What a capture draws, with real Chromium on pages served on loopback, in each capture mode: a
// page taller than the viewport drawn to its bottom by default, the body with what overflows it, a
// page far taller than one screenshot drawn in pieces with every band and its sticky and fixed
// elements once, a page beyond the pixel budget cut with the cut said and the memory of the
// service's process tree bounded, and, on a browser two workers share, a picture too large for one
// DevTools message that harms neither the other worker's capture nor the browser.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pixels.hpp"

namespace glimpsor::pool::testing {
namespace {

using pages::Rgba;

const Rgba kGrey{200, 200, 200, 255};
const Rgba kGreen{0, 128, 0, 255};
const Rgba kNavy{0, 0, 160, 255};
const Rgba kBlack{0, 0, 0, 255};
const Rgba kMagenta{255, 0, 255, 255};

// Band `i` of the banded page: a colour of its own, never black nor magenta.
Rgba Band(int i) {
  return {static_cast<std::uint8_t>(40 + (i * 37) % 200),
          static_cast<std::uint8_t>(40 + (i * 91) % 200),
          static_cast<std::uint8_t>(40 + (i * 53) % 200), 255};
}

constexpr int kBands = 40;
constexpr int kBandHeight = 1000;
constexpr int kStickyHeight = 50;

// kBands bands of kBandHeight px under a sticky header, with a fixed box at the right.
std::string BandedPage() {
  std::string html =
      "<!doctype html><html><body style='margin:0'>"
      "<div style='position:sticky;top:0;height:50px;background:#000'></div>"
      "<div style='position:fixed;right:0;top:200px;width:60px;height:60px;background:#f0f'>"
      "</div>";
  for (int i = 0; i < kBands; ++i) {
    const Rgba c = Band(i);
    html += "<div style='height:1000px;background:rgb(" + std::to_string(c.r) + "," +
            std::to_string(c.g) + "," + std::to_string(c.b) + ")'></div>";
  }
  return html + "</body></html>";
}

// Runs of rows, [first, end), in which column `x` has colour `c`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs(const pages::Pixels& p, std::uint32_t x,
                                                          Rgba c) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    if (!(p.At(x, y) == c)) continue;
    if (!runs.empty() && runs.back().second == y) {
      ++runs.back().second;
    } else {
      runs.push_back({y, y + 1});
    }
  }
  return runs;
}

class GeometryPool : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    server_.SetHtml("/tall",
                    "<!doctype html><html><body style='margin:0'>"
                    "<div style='height:2900px;background:rgb(200,200,200)'></div>"
                    "<div style='height:100px;background:rgb(0,128,0)'></div></body></html>");
    // The body is one screen tall; its floated column runs on below it.
    server_.SetHtml("/floats",
                    "<!doctype html><html><body style='margin:0;height:600px'>"
                    "<div style='float:left;width:400px;height:2500px;background:rgb(0,0,160)'>"
                    "</div></body></html>");
    server_.SetHtml("/bands", BandedPage());
    // Scrolls itself to its red element, 2500 px down.
    server_.SetHtml("/scrolled",
                    "<!doctype html><html><body style='margin:0'><div style='height:2500px;"
                    "background:rgb(200,200,200)'></div><div id=x style='height:100px;"
                    "background:rgb(0,0,160)'></div><div style='height:2400px;"
                    "background:rgb(0,128,0)'></div><script>scrollTo(0,2000)</script></body>"
                    "</html>");
  }

  pages::Pixels Drawn(const Delivery& d, const std::string& what) {
    const std::string* png = d.Image();
    EXPECT_NE(png, nullptr) << what << ": " << d.Describe();
    if (!png) return {};
    auto pixels = pages::DecodePng(*png);
    EXPECT_TRUE(pixels) << what;
    return pixels ? *pixels : pages::Pixels{};
  }
};

TEST_P(GeometryPool, WhatReachesBeyondTheViewportIsDrawn) {
  Start(1);
  struct Case {
    const char* path;
    const char* selector;  // empty: the default
    pages::PngSize size;
    std::vector<std::pair<std::uint32_t, Rgba>> rows;  // a row at x = 200, and its colour
  };
  const Case cases[] = {
      {"/tall", "", {800, 3000}, {{10, kGrey}, {2850, kGrey}, {2950, kGreen}, {2999, kGreen}}},
      {"/floats", "", {800, 2500}, {{10, kNavy}, {1500, kNavy}, {2499, kNavy}}},
      // Wherever the page has scrolled to, the element is drawn, and the body from its top.
      {"/scrolled", "#x", {800, 100}, {{0, kNavy}, {99, kNavy}}},
      {"/scrolled", "", {800, 5000}, {{10, kGrey}, {2550, kNavy}, {4999, kGreen}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.selector);
    CaptureRequest request{server_.Url(c.path), {}};
    request.options.selector = c.selector;
    Delivery d = Capture(request);
    pages::Pixels p = Drawn(d, c.path);
    ASSERT_EQ((pages::PngSize{p.width, p.height}), c.size);
    for (const auto& [y, colour] : c.rows)
      EXPECT_EQ(p.At(200, y), colour) << "row " << y;
    ASSERT_NE(d.Shot(), nullptr);
    EXPECT_FALSE(d.Shot()->clipped);
  }
}

TEST_P(GeometryPool, APageTallerThanOneScreenshotIsDrawnInPiecesWithItsStickyHeaderOnce) {
  Start(1);
  CaptureRequest request{server_.Url("/bands"), {}};
  request.options.full_page = true;
  Delivery d = Capture(request);
  pages::Pixels p = Drawn(d, "bands");
  ASSERT_EQ((pages::PngSize{p.width, p.height}),
            (pages::PngSize{800, kStickyHeight + kBands * kBandHeight}));
  ASSERT_NE(d.Shot(), nullptr);
  EXPECT_FALSE(d.Shot()->clipped);
  for (int i = 0; i < kBands; ++i) {
    const std::uint32_t top = kStickyHeight + i * kBandHeight;
    for (std::uint32_t y : {top, top + kBandHeight / 2, top + kBandHeight - 1})
      EXPECT_EQ(p.At(100, y), Band(i)) << "band " << i << ", row " << y;
  }
  // The sticky header and the fixed box are where the top of the page shows them, once.
  using Run = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(Runs(p, 100, kBlack), (std::vector<Run>{{0, kStickyHeight}}));
  EXPECT_EQ(Runs(p, 790, kMagenta), (std::vector<Run>{{200, 260}}));
}

// The summed proportional set size (shared pages counted once) of this process and every
// process under it, sampled until stopped; the largest sum seen.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] { Sample(); }) {}
  ~PeakMemory() { Stop(); }
  std::int64_t Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  static std::int64_t PssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    std::int64_t value = 0;
    while (in >> key) {
      if (key == "Pss:" && in >> value) return value;
      in.ignore(1 << 10, '\n');
    }
    return 0;
  }
  static std::int64_t TreeKiB() {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& p : pages::Processes())
      children[p.ppid].push_back(p.pid);
    std::int64_t sum = 0;
    std::vector<pid_t> todo{getpid()};
    while (!todo.empty()) {
      const pid_t pid = todo.back();
      todo.pop_back();
      sum += PssKiB(pid);
      for (pid_t c : children[pid])
        todo.push_back(c);
    }
    return sum;
  }
  void Sample() {
    while (!done_) {
      peak_ = std::max<std::int64_t>(peak_, TreeKiB() * 1024);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> peak_{0};
  std::thread thread_;
};

TEST_P(GeometryPool, APictureBeyondTheBudgetIsCutAndTheMemoryStaysBounded) {
  server_.SetHtml("/huge",
                  "<!doctype html><html><body style='margin:0'><div style='width:16384px;"
                  "height:16384px;background:linear-gradient(135deg,#f00,#0f0,#00f)'></div>"
                  "</body></html>");
  Start(1);
  ASSERT_EQ(ExpectImage(Capture(server_.Url("/plain")), "warm-up").width, 800u);
  CaptureRequest request{server_.Url("/huge"), {}};
  request.options.full_page = true;
  request.options.scale = 3;
  PeakMemory memory;
  Delivery d = Capture(request);
  const std::int64_t peak = memory.Stop();
  ASSERT_NE(d.Shot(), nullptr) << d.Describe();
  // The default budget keeps the width and cuts the height.
  const std::int64_t budget = config::Settings{}.max_capture_pixels;
  const std::int64_t rows = budget / (16384 * 3) / 3 * 3;
  EXPECT_EQ(d.Shot()->clipped, (Clip{16384 * 3, rows, 16384 * 3, 16384 * 3}));
  EXPECT_EQ(pages::ReadPngSize(d.Shot()->bytes),
            (pages::PngSize{16384 * 3, static_cast<std::uint32_t>(rows)}));
  std::cout << "peak PSS of the test process and its browsers: " << peak / (1 << 20) << " MiB\n";
  EXPECT_LT(peak, std::int64_t{1} << 30);
}

INSTANTIATE_TEST_SUITE_P(Modes, GeometryPool, kAllModes, ModeParamName);

// A canvas of `side` device pixels square of noise at scale 2 (so every device pixel is one of
// the canvas), from a linear congruential sequence that starts at 1.
std::string NoisePage(int side) {
  const std::string n = std::to_string(side), css = std::to_string(side / 2);
  return "<!doctype html><html><body style='margin:0'><canvas id=c width=" + n + " height=" + n +
         " style='width:" + css + "px;height:" + css +
         "px;display:block'></canvas><script>const c=document.getElementById('c'),"
         "x=c.getContext('2d'),d=x.createImageData(" +
         n + "," + n +
         ");let s=1;for(let i=0;i<d.data.length;i+=4){s=(Math.imul(s,1103515245)+12345)>>>0;"
         "d.data[i]=s>>>24;d.data[i+1]=(s>>>16)&255;d.data[i+2]=(s>>>8)&255;d.data[i+3]=255;}"
         "x.putImageData(d,0,0);</script></body></html>";
}

// The colour of noise pixel `index` (row by row) of NoisePage.
std::vector<Rgba> NoisePixels(std::size_t count) {
  std::vector<Rgba> out(count);
  std::uint32_t s = 1;
  for (auto& px : out) {
    s = s * 1103515245u + 12345u;
    px = {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>((s >> 16) & 255),
          static_cast<std::uint8_t>((s >> 8) & 255), 255};
  }
  return out;
}

class SharedBrowserGeometry : public RealPoolBase {
 protected:
  SharedBrowserGeometry() : RealPoolBase(config::CaptureMode::Context) {}
};

// Its PNG is far over what one DevTools message carries: the capture is drawn in pieces instead,
// while the other worker of the same browser captures its page, and the browser serves on.
TEST_F(SharedBrowserGeometry, APictureTooLargeForOneMessageHarmsNoOtherCapture) {
  constexpr int kSide = 4800;
  server_.SetHtml("/noise", NoisePage(kSide));
  server_.SetHtml("/tall",
                  "<!doctype html><html><body style='margin:0'>"
                  "<div style='height:3000px;background:rgb(0,128,0)'></div></body></html>");
  settings_.chromium_share = 2;
  Start(2);
  ASSERT_EQ(ExpectImage(Capture(server_.Url("/plain")), "warm-up").width, 800u);
  const std::vector<pid_t> browsers = pages::BrowserChildren();
  ASSERT_EQ(browsers.size(), 1u) << "the two workers share one browser";

  CaptureRequest noise{server_.Url("/noise"), {}};
  noise.options.width = kSide / 2;
  noise.options.height = kSide / 2;
  noise.options.scale = 2;
  auto big = std::async(std::launch::async, [&] { return Capture(noise); });
  std::vector<Delivery> others;
  for (int i = 0; i < 3; ++i)
    others.push_back(Capture(server_.Url("/tall")));
  Delivery d = big.get();

  for (const auto& o : others)
    EXPECT_EQ(ExpectImage(o, "the other worker's capture"), (pages::PngSize{800, 3000}));
  ASSERT_NE(d.Image(), nullptr) << d.Describe();
  ASSERT_GT(d.Image()->size(), std::size_t{64} << 20) << "one message would not carry it";
  auto pixels = pages::DecodePng(*d.Image());
  ASSERT_TRUE(pixels);
  ASSERT_EQ((pages::PngSize{pixels->width, pixels->height}), (pages::PngSize{kSide, kSide}));
  // Every pixel where the page drew it: pieces joined without a seam or a shift.
  const std::vector<Rgba> want = NoisePixels(std::size_t{kSide} * kSide);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    wrong += pixels->rgba[i] == want[i] ? 0 : 1;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(pages::BrowserChildren(), browsers) << "the browser was not replaced";
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "after").width, 800u);
}

}  // namespace
}  // namespace glimpsor::pool::testing
