// Consent banners with real Chromium, in each capture mode: pages built on real consent libraries
// (installed from the npm registry into tests/support/pages/consent, used as their documentation
// shows, served on loopback) are captured with the banner over them, and with
// block_cookie_banners without it, the library having recorded a rejection and the page left
// scrollable. A warm worker's next job shows the banner again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pixels.hpp"

namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::testing::RealPool;

namespace {

using namespace std::chrono_literals;
// Nothing reads this constant. Initialising it is what makes the call, ahead of the tests.
const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// The same colour as the background in Content. ContentShare compares pixels exactly, so the two
// must change together.
constexpr Rgba kGreen{0, 160, 0, 255};
// Serve appends file names directly, so the trailing slash has to stay.
const std::string kLibraries = GLIMPSOR_SOURCE_DIR "/tests/support/pages/consent/node_modules/";

// Reports no error: a file that cannot be opened gives an empty string, which Serve turns into a
// test failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's content: green, three screens tall. Once the library has stored a decision (its
// cookie `cookie` is set), the page reports it: "/<name>/rejected" when the cookie matches
// `accepted` nowhere, "/<name>/accepted" otherwise, and "/<name>/locked" when the document still
// cannot be scrolled a moment later.
std::string Content(const std::string& name, const std::string& cookie, const std::string& decided,
                    const std::string& accepted) {
  // Both `decided` and `accepted` are pasted between slashes as JavaScript regular expressions, so
  // neither may contain a bare slash. They are tested against the whole decoded "name=value" pair:
  // a klaro cookie holding "analytics":false matches the first but not "analytics":true, and is
  // reported as rejected. The poll stops at the first decision, so one page load reports it once.
  return "<div style='height:3000px;background:rgb(0,160,0)'>content</div><script>"
         "const seen = setInterval(() => {"
         "  const c = document.cookie.split('; ').find((k) => k.startsWith('" +
         cookie +
         "='));"
         "  if (!c || !/" +
         decided +
         "/.test(decodeURIComponent(c))) return; clearInterval(seen);"
         "  fetch(/" +
         accepted + "/.test(decodeURIComponent(c)) ? '/" + name + "/accepted' : '/" + name +
         "/rejected');"
         "  setTimeout(() => { const s = [document.documentElement, document.body].map("
         "    (e) => getComputedStyle(e).overflowY);"
         "    if (s.includes('hidden')) fetch('/" +
         name +
         "/locked'); }, 500);"
         "}, 50);</script>";
}

// `name` is both the path the page is served under and the prefix of the paths Content reports to.
// The test counts hits by it, so it must equal the name given to Content.
struct Library {
  const char* name;
  std::string html;
};

// Serves the libraries and one page for each, and measures how much of a page's own content a
// capture shows. The decision itself is observed from outside the browser, through the requests
// the page sends to the server.
class PoolConsent : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    settings_.blocker_dir = GLIMPSOR_SOURCE_DIR "/deploy/blocker";
    Serve("/lib/cc.js", "vanilla-cookieconsent/dist/cookieconsent.umd.js", "text/javascript");
    Serve("/lib/cc.css", "vanilla-cookieconsent/dist/cookieconsent.css", "text/css");
    Serve("/lib/klaro.js", "klaro/dist/klaro.js", "text/javascript");
    Serve("/lib/tac/tarteaucitron.js", "tarteaucitronjs/tarteaucitron.js", "text/javascript");
    // The page names only tarteaucitron.js. The library loads its services, language and style
    // files itself, from paths beside its own script, so these paths must mirror the package's
    // layout.
    Serve("/lib/tac/tarteaucitron.services.js", "tarteaucitronjs/tarteaucitron.services.js",
          "text/javascript");
    Serve("/lib/tac/lang/tarteaucitron.en.js", "tarteaucitronjs/lang/tarteaucitron.en.js",
          "text/javascript");
    Serve("/lib/tac/css/tarteaucitron.css", "tarteaucitronjs/css/tarteaucitron.css", "text/css");
    for (const auto& lib : Libraries())
      server_.SetHtml(std::string("/") + lib.name, lib.html);
  }

  // The assertion returns from this function only, so SetUp goes on with the other files, but
  // after a fatal failure there googletest does not run the test body.
  void Serve(const std::string& path, const std::string& file, const char* type) {
    pages::Page page;
    page.content_type = type;
    page.body = ReadFile(kLibraries + file);
    ASSERT_FALSE(page.body.empty()) << file << " (scripts/setup installs it)";
    server_.Set(path, page);
  }

  // The options make each banner appear at once and ask for a choice: no transition, and no hiding
  // from automated browsers. The patterns follow each library's cookie. For vanilla,
  // "categories":["necessary"] is a rejection, and the accepted pattern cannot run past the
  // closing bracket to find analytics elsewhere. For tarteaucitron, gtag must be true or false, so
  // a value still pending does not count as decided.
  static std::vector<Library> Libraries() {
    return {
        {"vanilla",
         "<html><head><link rel='stylesheet' href='/lib/cc.css'><style>#cc-main{"
         "--cc-modal-transition-duration:0s}</style></head><body style='margin:0'>" +
             Content("vanilla", "cc_cookie", "categories", "\"categories\":\\[[^\\]]*analytics") +
             "<script src='/lib/cc.js'></script><script>CookieConsent.run({"
             "disablePageInteraction: true, hideFromBots: false,"
             "categories: {necessary: {enabled: true, readOnly: true}, analytics: {}},"
             "language: {default: 'en', translations: {en: {"
             "consentModal: {title: 'We use cookies', description: 'Cookie modal description',"
             "acceptAllBtn: 'Accept all', acceptNecessaryBtn: 'Reject all',"
             "showPreferencesBtn: 'Manage individual preferences'},"
             "preferencesModal: {title: 'Manage cookie preferences', acceptAllBtn: 'Accept all',"
             "acceptNecessaryBtn: 'Reject all', savePreferencesBtn: 'Accept current selection',"
             "closeIconLabel: 'Close modal', sections: [{title: 'Performance and Analytics',"
             "description: 'Analytics cookies', linkedCategory: 'analytics'}]}}}}});"
             "</script></body></html>"},
        {"klaro",
         "<html><head><script>window.klaroConfig = {version: 1, elementID: 'klaro',"
         "storageMethod: 'cookie', cookieName: 'klaro', mustConsent: true, acceptAll: true,"
         "hideDeclineAll: false, translations: {zz: {privacyPolicyUrl: '/privacy'}},"
         "services: [{name: 'analytics', title: 'Analytics', purposes: ['analytics']}]};"
         "</script><script defer src='/lib/klaro.js'></script></head><body style='margin:0'>" +
             Content("klaro", "klaro", "analytics", "\"analytics\":true") + "</body></html>"},
        {"tarteaucitron",
         "<html><head><script src='/lib/tac/tarteaucitron.js'></script><script>"
         "tarteaucitron.init({privacyUrl: '', hashtag: '#tarteaucitron',"
         "cookieName: 'tarteaucitron', orientation: 'middle', showAlertSmall: false,"
         "cookieslist: false, showIcon: false, adblocker: false, DenyAllCta: true,"
         "AcceptAllCta: true, highPrivacy: true, handleBrowserDNTRequest: false,"
         "removeCredit: false, moreInfoLink: true, useExternalCss: false, mandatory: true});"
         "tarteaucitron.user.gtagUa = 'G-XXXXXXXXXX';"
         "(tarteaucitron.job = tarteaucitron.job || []).push('gtag');"
         "</script></head><body style='margin:0'>" +
             Content("tarteaucitron", "tarteaucitron", "gtag=(true|false)", "=true") +
             "</body></html>"},
    };
  }

  // The share of the picture's pixels that show the page's own content.
  double ContentShare(const CaptureOptions& options, const std::string& path) {
    Delivery d = Capture(CaptureRequest{server_.Url(path), options});
    const std::string* image = d.Image();
    EXPECT_NE(image, nullptr) << d.Describe();
    // ASSERT macros cannot be used in a function that returns a value. The 0 would satisfy an
    // upper bound, but the EXPECT above has already failed the test.
    if (!image) return 0;
    auto pixels = pages::DecodePng(*image);
    EXPECT_TRUE(pixels);
    if (!pixels) return 0;
    std::size_t green = 0;
    // Only exact matches count, so blended pixels at a banner's edge are not content.
    for (const auto& p : pixels->rgba)
      green += p == kGreen;
    return static_cast<double>(green) / static_cast<double>(pixels->rgba.size());
  }
  using Delivery = pool::testing::Delivery;
};

TEST_P(PoolConsent, BannersAreRejectedAndGoneAndComeBackForTheNextJob) {
  settings_.chromium_height = 600;
  Start(1);
  const CaptureOptions blocking{.edits = {.block_cookie_banners = true}};
  for (const auto& lib : Libraries()) {
    SCOPED_TRACE(lib.name);
    const std::string path = std::string("/") + lib.name;
    // The banner, and for two of them an overlay, cover part of the page.
    EXPECT_LT(ContentShare({}, path), 0.97);
    // No decision may exist yet, so that a rejection seen later can only come from the blocking
    // capture.
    EXPECT_EQ(server_.Hits(path + "/rejected") + server_.Hits(path + "/accepted"), 0u);

    EXPECT_GT(ContentShare(blocking, path), 0.999);
    // The page polls its cookie every 50 ms and reports by fetch, so the request can arrive after
    // the picture does.
    EXPECT_TRUE(
        pool::testing::Eventually([&] { return server_.Hits(path + "/rejected") > 0; }, 20s));
    EXPECT_EQ(server_.Hits(path + "/accepted"), 0u);
    EXPECT_EQ(server_.Hits(path + "/locked"), 0u);

    // Nothing of it is left for the next job: the banner is there again.
    EXPECT_LT(ContentShare({}, path), 0.97);
  }
}

// The cookie Content looks for here is never set, so this page reports nothing.
TEST_P(PoolConsent, APageWithoutABannerIsCapturedAsItIs) {
  Start(1);
  server_.SetHtml("/none", "<html><body style='margin:0'>" + Content("none", "x", "x", "y") +
                               "<div class='cookie-banner'>not a consent manager</div>"
                               "</body></html>");
  // The bound is looser than for the libraries because the extra line of text below the green
  // block adds pixels of other colours.
  EXPECT_GT(ContentShare({.edits = {.block_cookie_banners = true}}, "/none"), 0.9);
  // Rules that cannot be read fail the capture and say so.
  StopPool();
  // Changed between StopPool and Start, so that the new pool starts with it.
  settings_.blocker_dir = "/nonexistent";
  Start(1);
  // The same page and edit succeeded above, so only the rules directory can account for the
  // failure.
  Delivery d =
      Capture(CaptureRequest{server_.Url("/none"), {.edits = {.block_cookie_banners = true}}});
  // Both checks are fatal because the lines after them dereference these pointers.
  ASSERT_NE(d.Error(), nullptr) << d.Describe();
  ASSERT_NE(d.Error()->err, nullptr);
  EXPECT_NE(d.Error()->err->Text().find("consent banner rules are not installed"),
            std::string::npos)
      << d.Error()->err->Text();
}

// Runs each test above once for every capture mode.
INSTANTIATE_TEST_SUITE_P(Modes, PoolConsent, pool::testing::kAllModes,
                         pool::testing::ModeParamName);

}  // namespace
