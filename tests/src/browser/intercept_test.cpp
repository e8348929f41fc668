// The request guard against real Chromium on pages served on loopback: under the public policy with
// "localhost" listed, a page on localhost loads but its image from 127.0.0.2 is never fetched, and
// a redirect of the page to 127.0.0.2 fails the navigation. The same pages under the open policy
// fetch both, so the checks show the guard at work and not an unreachable peer. A server standing
// for the service itself (its port one of the rule's) is never reached from a page, under the open
// policy too, while every other request goes on. The patterns the guard asks the browser to pause
// and the reading of paused events (wrong-typed fields included) are tested as functions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/browser.hpp"
#include "src/browser/intercept.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"

using namespace std::chrono_literals;
using core::Context;
using glimpsor::browser::Browser;
using glimpsor::browser::InterceptPatterns;
using glimpsor::browser::ReadPausedRequest;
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
      return b.Failure();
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

// A stand-in for the service: a page server whose port the rule names as the service's own.
class GuardedService : public Guarded {
 protected:
  void SetUp() override {
    Guarded::SetUp();
    service_.SetHtml("/", "<html><body>nested capture</body></html>");
    service_.SetHtml("/img.png", "");
    const std::string by_name = "http://localhost:" + std::to_string(service_.Port());
    const std::string inner = "/?url=" + Local("/plain");
    own_.SetHtml("/plain", "<html><body>plain</body></html>");
    // A frame, an image and a fetch to the service, and an image from elsewhere.
    own_.SetHtml("/embeds", "<html><body><p>embeds</p><iframe src='" + by_name + inner +
                                "'></iframe><img src='" + service_.Url("/img.png") +
                                "'><img src='" + other_.Url("/img.png") + "'><script>fetch('" +
                                service_.Url(inner) + "').catch(() => {});</script></body></html>");
    glimpsor::support::pages::Page moved;
    moved.status = 302;
    moved.location = service_.Url(inner);
    own_.Set("/to-service", moved);
  }

  Rule WithService(TargetPolicy policy, std::vector<std::string> hosts = {}) const {
    return Rule{policy, std::move(hosts), {service_.Port()}};
  }

  pages::PageServer service_;
};

TEST_F(GuardedService, NoPageReachesTheServiceUnderTheOpenPolicy) {
  std::size_t blocked = 0;
  auto s = Load(WithService(TargetPolicy::Open), "/embeds", &blocked);
  EXPECT_TRUE(s) << s.Reason();
  EXPECT_EQ(service_.Hits("/"), 0u) << "the frame or the fetch reached the service";
  EXPECT_EQ(service_.Hits("/img.png"), 0u);
  EXPECT_EQ(other_.Hits("/img.png"), 1u) << "requests elsewhere go on";
  EXPECT_GE(blocked, 3u) << "the frame, the image and the fetch";

  auto moved = Load(WithService(TargetPolicy::Open), "/to-service");
  EXPECT_FALSE(moved);
  EXPECT_NE(moved.Reason().find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << moved.Reason();
  EXPECT_EQ(service_.Hits("/"), 0u);

  // The control: the same pages reach the stand-in when its port is not the service's.
  EXPECT_TRUE(Load(Rule{}, "/embeds"));
  EXPECT_GE(service_.Hits("/"), 1u);
  EXPECT_EQ(service_.Hits("/img.png"), 1u);
}

TEST_F(GuardedService, TheHostListDoesNotOpenTheService) {
  // "localhost" is listed, so only the service's port keeps the frame from it.
  std::size_t blocked = 0;
  auto s = Load(WithService(TargetPolicy::Public, {"localhost"}), "/embeds", &blocked);
  EXPECT_TRUE(s) << s.Reason();
  EXPECT_EQ(service_.Hits("/"), 0u);
  EXPECT_EQ(other_.Hits("/img.png"), 0u);
  EXPECT_GE(blocked, 4u);
}

TEST(GuardPatterns, PauseEverythingOnlyUnderARestrictingRule) {
  using P = std::vector<std::string>;
  struct Case {
    const char* what;
    Rule rule;
    P patterns;
  };
  const Case cases[] = {
      {"nothing to guard", Rule{}, {}},
      {"the service's port", Rule{TargetPolicy::Open, {}, {15080}}, {"*://*:15080/*"}},
      {"the default http port: port-less http URLs too",
       Rule{TargetPolicy::Open, {}, {80, 15080}},
       {"*://*:80/*", "http://*/*", "*://*:15080/*"}},
      {"the default https port",
       Rule{TargetPolicy::Open, {}, {443}},
       {"*://*:443/*", "https://*/*"}},
      {"a restricting policy", Rule{TargetPolicy::Public, {}, {15080}}, {"*"}},
      {"a host list", Rule{TargetPolicy::Open, {"localhost"}, {15080}}, {"*"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InterceptPatterns(c.rule), c.patterns) << c.what;
  }
}

// Events as a browser might send them, well-formed or not: nothing throws, an event without a
// usable id is skipped, and one whose other fields have the wrong type is failed.
TEST(GuardEvents, ReadsPausedRequestsWithoutEverThrowing) {
  using Json = nlohmann::json;
  const Json good = {{"requestId", "r1"},
                     {"request", {{"url", "http://localhost/"}, {"method", "GET"}}},
                     {"resourceType", "Document"},
                     {"frameId", "F"}};
  auto with = [&](const char* key, Json value) {
    Json j = good;
    j[key] = std::move(value);
    return j;
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  struct Case {
    const char* what;
    Json params;
    bool answered;   // has a usable id
    bool malformed;  // then failed
  };
  const Case cases[] = {
      {"well-formed", good, true, false},
      {"no resource type or frame", without("resourceType"), true, false},
      {"numeric request id", with("requestId", 1), false, false},
      {"empty request id", with("requestId", ""), false, false},
      {"no request id", without("requestId"), false, false},
      {"request id as an object", with("requestId", Json::object()), false, false},
      {"request as text", with("request", "x"), true, true},
      {"no request", without("request"), true, true},
      {"numeric url", with("request", {{"url", 5}}), true, true},
      {"request without url", with("request", Json::object()), true, true},
      {"numeric resource type", with("resourceType", 3), true, true},
      {"frame id as an array", with("frameId", Json::array()), true, true},
      {"params as text", Json("x"), false, false},
      {"params as an array", Json::array({good}), false, false},
      {"params null", Json(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<glimpsor::browser::PausedRequest> p;
    EXPECT_NO_THROW(p = ReadPausedRequest(c.params));
    ASSERT_EQ(p.has_value(), c.answered);
    if (!p) continue;
    EXPECT_EQ(p->id, "r1");
    EXPECT_EQ(p->malformed, c.malformed);
  }
  auto p = ReadPausedRequest(good);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "http://localhost/");
  EXPECT_EQ(p->resource_type, "Document");
  EXPECT_EQ(p->frame_id, "F");
}

}  // namespace
