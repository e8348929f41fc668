// The request guard against real Chromium on pages served on loopback: under the public policy with
// "localhost" listed, a page on localhost loads but its image from 127.0.0.2 is never fetched, and
// a redirect of the page to 127.0.0.2 fails the navigation. The same pages under the open policy
// fetch both, so the checks show the guard at work and not an unreachable peer.
#include <gtest/gtest.h>

#include <string>

#include "src/browser/browser.hpp"
#include "src/browser/intercept.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"

using namespace std::chrono_literals;
using core::Context;
using glimpsor::browser::Browser;
using glimpsor::browser::RequestGuard;
using glimpsor::config::TargetPolicy;
using glimpsor::target::Rule;
namespace pages = glimpsor::support::pages;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

constexpr auto kLimit = 120s;

// A 1x1 PNG.
const std::string kPixel(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx"
    "\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    70);

class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    pages::Page img;
    img.content_type = "image/png";
    img.body = kPixel;
    other_.Set("/img.png", img);
    other_.SetHtml("/landing", "<html><body>landed</body></html>");
    // The page's own server is reached as "localhost"; the image and the redirect go to 127.0.0.2.
    own_.SetHtml("/page", "<html><body><p>page</p><img id='i' src='" + other_.Url("/img.png") +
                              "'></body></html>");
    pages::Page moved;
    moved.status = 302;
    moved.location = other_.Url("/landing");
    own_.Set("/moved", moved);
  }

  void TearDown() override { EXPECT_EQ(pages::CheckNoLeftovers(), ""); }

  std::string Local(const std::string& path) const {
    return "http://localhost:" + std::to_string(own_.Port()) + path;
  }

  // Loads `path` of the page server in a fresh browser guarded by `rule`; the navigation's status.
  glimpsor::browser::Status Load(const Rule& rule, const std::string& path,
                                 std::size_t* blocked = nullptr) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
    auto b = Browser::Launch(ctx);
    if (!b) {
      cancel();
      return b.GetStatus();
    }
    auto page = (*b)->FirstPage();
    auto guard = RequestGuard::Start(ctx, *page, rule);
    EXPECT_TRUE(guard) << guard.Reason();
    glimpsor::browser::Status s = page->Navigate(ctx, Local(path));
    if (s) s = page->WaitVisible(ctx, "body");
    if (guard && *guard && blocked) *blocked = (*guard)->Blocked();
    if (guard) guard->reset();
    page.reset();
    b->reset();
    cancel();
    return s;
  }

  pages::PageServer own_;
  pages::PageServer other_{"127.0.0.2"};
};

TEST_F(Guarded, AnOpenRuleNeedsNoGuardAndFetchesEverything) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  auto b = Browser::Launch(ctx);
  ASSERT_TRUE(b) << b.Reason();
  auto g = RequestGuard::Start(ctx, *(*b)->FirstPage(), Rule{});
  ASSERT_TRUE(g) << g.Reason();
  EXPECT_EQ(*g, nullptr);
  b->reset();
  cancel();

  // The control for the tests below: unguarded, the image and the redirect reach 127.0.0.2.
  EXPECT_TRUE(Load(Rule{}, "/page"));
  EXPECT_EQ(other_.Hits("/img.png"), 1u);
  EXPECT_TRUE(Load(Rule{}, "/moved"));
  EXPECT_EQ(other_.Hits("/landing"), 1u);
}

TEST_F(Guarded, ABlockedSubresourceIsLeftOutOfThePage) {
  std::size_t blocked = 0;
  auto s = Load(Rule{TargetPolicy::Public, {"localhost"}}, "/page", &blocked);
  EXPECT_TRUE(s) << s.Reason();
  EXPECT_EQ(own_.Hits("/page"), 1u);
  EXPECT_EQ(other_.Hits("/img.png"), 0u);
  EXPECT_GE(blocked, 1u);
}

TEST_F(Guarded, ABlockedRedirectFailsTheNavigation) {
  auto s = Load(Rule{TargetPolicy::Public, {"localhost"}}, "/moved");
  EXPECT_FALSE(s);
  EXPECT_NE(s.Reason().find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << s.Reason();
  EXPECT_EQ(own_.Hits("/moved"), 1u);
  EXPECT_EQ(other_.Hits("/landing"), 0u);
}

TEST_F(Guarded, TheHostListAloneHoldsThePageToItsHosts) {
  // Open policy: subresources go anywhere, but the page may not leave its listed host.
  Rule listed{TargetPolicy::Open, {"localhost"}};
  EXPECT_TRUE(Load(listed, "/page"));
  EXPECT_EQ(other_.Hits("/img.png"), 1u);
  EXPECT_FALSE(Load(listed, "/moved"));
  EXPECT_EQ(other_.Hits("/landing"), 0u);
}

}  // namespace
