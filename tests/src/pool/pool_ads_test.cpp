// Ads and trackers with real Chromium, in each capture mode: a page served on loopback with ad
// slots (an id and a class that EasyList's generic hiding rules name) and scripts at paths that
// EasyList and EasyPrivacy block (/ads/cbr.js, /pagead/conversion.js, /matomo.js). With block_ads
// the slots are hidden and the page server never sees the scripts asked for, while the page's own
// script still loads; without it, and in a warm worker's next job, both are there. The page is
// served on 127.0.0.2: EasyList turns its generic hiding off on 127.0.0.1 and localhost.
#include <gtest/gtest.h>

#include <string>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/pixels.hpp"

namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::testing::RealPool;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

constexpr Rgba kRed{220, 0, 0, 255};
const char* const kAdScripts[] = {"/ads/cbr.js", "/pagead/conversion.js", "/matomo.js"};

class PoolAds : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    settings_.blocker_dir = GLIMPSOR_SOURCE_DIR "/deploy/blocker";
    std::string scripts;
    for (const char* path : kAdScripts) {
      pages::Page script;
      script.content_type = "text/javascript";
      script.body = "window.loaded = (window.loaded || 0) + 1;";
      ads_.Set(path, script);
      scripts += std::string("<script src='") + path + "'></script>";
    }
    pages::Page own;
    own.content_type = "text/javascript";
    own.body = "document.title = 'own';";
    ads_.Set("/app.js", own);
    ads_.SetHtml("/ads",
                 "<html><body style='margin:0'>"
                 "<div id='ad_banner' style='height:100px;background:rgb(220,0,0)'></div>"
                 "<p>content</p>"
                 "<div class='ad-slot' style='height:100px;background:rgb(220,0,0)'>"
                 "</div>" +
                     scripts + "<script src='/app.js'></script></body></html>");
  }

  // The share of the picture's pixels the ad slots paint.
  double AdShare(const CaptureOptions& options) {
    pool::testing::Delivery d = Capture(CaptureRequest{ads_.Url("/ads"), options});
    const std::string* image = d.Image();
    EXPECT_NE(image, nullptr) << d.Describe();
    if (!image) return -1;
    auto pixels = pages::DecodePng(*image);
    EXPECT_TRUE(pixels);
    if (!pixels) return -1;
    std::size_t red = 0;
    for (const auto& p : pixels->rgba)
      red += p == kRed;
    return static_cast<double>(red) / static_cast<double>(pixels->rgba.size());
  }

  std::size_t AdScriptHits() const {
    std::size_t n = 0;
    for (const char* path : kAdScripts)
      n += ads_.Hits(path);
    return n;
  }

  pages::PageServer ads_{"127.0.0.2"};
};

TEST_P(PoolAds, AdsAreBlockedAndHiddenAndComeBackForTheNextJob) {
  Start(1);
  const CaptureOptions blocking{.edits = {.block_ads = true}};
  // Twice each way, so that a warm worker's next job shows what the one before did to it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_GT(AdShare({}), 0.2);
    EXPECT_EQ(AdScriptHits(), 3u * (round + 1));
    const std::size_t own = ads_.Hits("/app.js");

    EXPECT_EQ(AdShare(blocking), 0.0);
    EXPECT_EQ(AdScriptHits(), 3u * (round + 1)) << "blocked scripts were asked for";
    EXPECT_EQ(ads_.Hits("/app.js"), own + 1) << "the page's own script is not an ad";
  }
}

TEST_P(PoolAds, ListsThatCannotBeReadFailTheCapture) {
  settings_.ad_lists = {GLIMPSOR_SOURCE_DIR "/no/such/list.txt"};
  Start(1);
  pool::testing::Delivery d =
      Capture(CaptureRequest{ads_.Url("/ads"), {.edits = {.block_ads = true}}});
  ASSERT_NE(d.Error(), nullptr) << d.Describe();
  ASSERT_NE(d.Error()->err, nullptr);
  EXPECT_NE(d.Error()->err->Text().find("cannot read the ad filter list " GLIMPSOR_SOURCE_DIR
                                        "/no/such/list.txt"),
            std::string::npos)
      << d.Error()->err->Text();
  EXPECT_EQ(ads_.Hits("/ads"), 0u);
  // The worker serves on, and a capture without the option is not touched by the lists.
  EXPECT_GT(AdShare({}), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolAds, pool::testing::kAllModes, pool::testing::ModeParamName);

}  // namespace
