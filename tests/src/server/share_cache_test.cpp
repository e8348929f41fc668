// Shared captures and the image cache through the served service: real HTTP on loopback, a real
// Chromium pool, pages served on loopback that count the requests they get, and the service's own
// metrics registries read through /stats and /metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::server {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using support::pages::Page;
using support::pages::PageServer;
using testing::Eventually;
using testing::HttpResponse;

bool IsPng(const std::string& b) {
  return b.size() > 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// The settings of the served service: the `context` capture mode, each capture in a fresh browser
// context, so that the browser's own cache never answers for the page server.
config::Settings Fresh() {
  config::Settings s;
  s.capture_mode = config::CaptureMode::Context;
  return s;
}

// Serves a page showing `text` at /slow that answers `delay` after each request.
void ServeSlow(PageServer& pages, const std::string& text, std::chrono::milliseconds delay) {
  Page slow;
  slow.body = "<html><body><h1>" + text + "</h1></body></html>";
  slow.delay = delay;
  pages.Set("/slow", slow);
}

// Identical requests that arrive together make one capture, whoever sends them; each still gets a
// response of its own. With sharing off each makes its own.
TEST(SharedCaptures, IdenticalRequestsInFlightShareOneCapture) {
  struct Case {
    bool share;
    int requests;
    std::size_t page_hits;
    std::int64_t shared;
  } cases[] = {{true, 10, 1, 9}, {false, 3, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share ? "sharing" : "not sharing");
    PageServer pages;
    // Slow enough that every request arrives while the one capture runs.
    ServeSlow(pages, "one capture", 3s);
    config::Settings s = Fresh();
    s.workers = 2;
    s.share_captures = c.share;
    Served svc(s);
    ASSERT_TRUE(svc.Ready());

    std::vector<std::future<HttpResponse>> pending;
    for (int i = 0; i < c.requests; ++i)
      pending.push_back(
          std::async(std::launch::async, [&] { return svc.Image(pages.Url("/slow")); }));
    std::vector<HttpResponse> got;
    for (auto& p : pending)
      got.push_back(p.get());
    for (const auto& r : got) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(IsPng(r.body));
      if (c.share) {
        EXPECT_EQ(r.body, got.front().body) << "one capture, the same bytes";
      }
      EXPECT_FALSE(r.HasHeader("ETag")) << "no cache, no tag";
    }
    EXPECT_EQ(pages.Hits("/slow"), c.page_hits);
    EXPECT_EQ(svc.Counter("captures_shared"), c.shared);
    // Each request is its own: its own log line, under its own trace id.
    std::set<std::string> traces;
    for (const auto& line : svc.Log().Find({"request processed", "\"uri\":\"/\""})) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("\"trace_id\":\"([^\"]+)\""))) traces.insert(m[1]);
    }
    EXPECT_EQ(traces.size(), static_cast<std::size_t>(c.requests));
  }
}

// The request that started a shared capture goes away (its client hangs up) after another joined
// it: the capture goes on, and the one that joined gets the image.
TEST(SharedCaptures, TheCaptureOutlivesTheRequestThatStartedIt) {
  PageServer pages;
  ServeSlow(pages, "outlives its starter", 4s);
  config::Settings s = Fresh();
  s.workers = 1;
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  auto starter = std::make_unique<testing::RawConn>(svc.Port());
  ASSERT_TRUE(
      starter->Send("GET /?url=" + pages.Url("/slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return pages.Hits("/slow") == 1; }));
  auto joiner = std::async(std::launch::async, [&] { return svc.Image(pages.Url("/slow")); });
  ASSERT_TRUE(Eventually([&] { return svc.Counter("captures_shared") == 1; }));
  starter.reset();  // the starter hangs up while the page is still loading
  ASSERT_FALSE(svc.Log().WaitFor("context canceled").empty()) << "the starter's request ended";

  HttpResponse r = joiner.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(IsPng(r.body));
  EXPECT_EQ(pages.Hits("/slow"), 1u);
}

// Whole seconds in a header's value, or -1 when it is not one.
long SecondsIn(const std::string& value, const std::string& prefix = "") {
  if (!value.starts_with(prefix)) return -1;
  const std::string digits = value.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(digits);
}

TEST(ImageCache, AnswersWithinItsTimeLimitWithoutCapturingAndValidatesTags) {
  constexpr long kTtl = 5;
  PageServer pages;
  pages.SetHtml("/page", "<html><body><h1>kept</h1></body></html>");
  const std::string url = pages.Url("/page");
  config::Settings s = Fresh();
  s.workers = 1;
  s.cache_ttl = std::chrono::seconds(kTtl);
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  // The capture that fills the cache carries the tag the cache keeps.
  HttpResponse first = svc.Image(url);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(IsPng(first.body));
  const std::string tag = first.Header("ETag");
  EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{64}\""))) << tag;
  EXPECT_LE(SecondsIn(first.Header("Cache-Control"), "max-age="), kTtl);
  EXPECT_GE(SecondsIn(first.Header("Cache-Control"), "max-age="), 0);
  EXPECT_FALSE(first.HasHeader("Age"));
  EXPECT_EQ(pages.Hits("/page"), 1u);

  // Within the time limit: from the cache, with its age.
  HttpResponse hit = svc.Image(url);
  ASSERT_EQ(hit.status, 200) << hit.body;
  EXPECT_EQ(hit.body, first.body);
  EXPECT_EQ(hit.Header("Content-Type"), "image/png");
  EXPECT_EQ(hit.Header("ETag"), tag);
  const long age = SecondsIn(hit.Header("Age"));
  EXPECT_GE(age, 0) << hit.Header("Age");
  EXPECT_LE(age, kTtl);
  EXPECT_LE(SecondsIn(hit.Header("Cache-Control"), "max-age="), kTtl - age);
  EXPECT_EQ(pages.Hits("/page"), 1u) << "answered without the page";

  // Conditional requests: 304 without the bytes when the tag is named.
  struct Case {
    std::string if_none_match;
    long status;
  } cases[] = {
      {tag, 304}, {"\"x\", W/" + tag, 304}, {"*", 304}, {"\"0123\"", 200}, {"W/\"0123\"", 200}};
  for (const auto& c : cases) {
    HttpResponse r = svc.Image(url, {"If-None-Match: " + c.if_none_match});
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(r.Header("ETag"), tag) << c.if_none_match;
    EXPECT_TRUE(r.HasHeader("Age")) << c.if_none_match;
    EXPECT_TRUE(r.HasHeader("Cache-Control")) << c.if_none_match;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.if_none_match;
  }
  EXPECT_EQ(pages.Hits("/page"), 1u);

  // no-cache skips the cache and refreshes it.
  HttpResponse fresh = svc.Image(url, {"Cache-Control: no-cache"});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_FALSE(fresh.HasHeader("Age"));
  EXPECT_EQ(pages.Hits("/page"), 2u);
  HttpResponse refreshed = svc.Image(url);
  EXPECT_EQ(refreshed.Header("ETag"), fresh.Header("ETag"));
  EXPECT_EQ(pages.Hits("/page"), 2u) << "the refresh was kept";

  // Past the time limit the page is captured again.
  HttpResponse last;
  ASSERT_TRUE(Eventually(
      [&] {
        last = svc.Image(url);
        return pages.Hits("/page") == 3;
      },
      std::chrono::seconds(kTtl * 6)));
  EXPECT_EQ(last.status, 200);
  EXPECT_FALSE(last.HasHeader("Age"));
  EXPECT_EQ(svc.Counter("cache_misses"), 3)
      << "the first, the no-cache one, the one past the limit";
  EXPECT_GE(svc.Counter("cache_hits"), 7);
  EXPECT_EQ(svc.Counter("captures_shared"), 0) << "nothing was shared";
}

// A page of deterministic noise (incompressible) in a canvas of `side` pixels square, drawn from
// a linear congruential sequence that starts at `first`.
std::string Noise(int side, unsigned first) {
  const std::string n = std::to_string(side);
  return "<html><body style='margin:0'><canvas id=c width=" + n + " height=" + n +
         "></canvas><script>const c=document.getElementById('c'),x=c.getContext('2d'),"
         "d=x.createImageData(" +
         n + "," + n + ");let s=" + std::to_string(first) +
         ";for(let i=0;i<d.data.length;i+=4){s=(Math.imul(s,1103515245)+12345)>>>0;"
         "d.data[i]=s>>>24;d.data[i+1]=(s>>>16)&255;d.data[i+2]=(s>>>8)&255;d.data[i+3]=255;}"
         "x.putImageData(d,0,0);</script></body></html>";
}

// Two images that do not fit together in the cache's bound: keeping the second pushes out the
// first, which is then captured again.
TEST(ImageCache, TheSizeBoundEvictsTheLeastRecentlyUsed) {
  PageServer pages;
  pages.SetHtml("/a", Noise(460, 1));
  pages.SetHtml("/b", Noise(460, 2));
  config::Settings s = Fresh();
  s.workers = 1;
  s.cache_ttl = 1h;
  s.cache_size = 1;  // MiB
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  HttpResponse a = svc.Image(pages.Url("/a"));
  HttpResponse b = svc.Image(pages.Url("/b"));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // What shows the eviction: each fits on its own, the two together do not.
  ASSERT_LT(a.body.size(), 1000000u);
  ASSERT_LT(b.body.size(), 1000000u);
  ASSERT_GT(a.body.size() + b.body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(a.HasHeader("ETag"));
  EXPECT_TRUE(b.HasHeader("ETag"));

  HttpResponse b_again = svc.Image(pages.Url("/b"));
  EXPECT_TRUE(b_again.HasHeader("Age")) << "the last one kept is answered from the cache";
  EXPECT_EQ(pages.Hits("/b"), 1u);
  HttpResponse a_again = svc.Image(pages.Url("/a"));
  EXPECT_EQ(a_again.status, 200);
  EXPECT_FALSE(a_again.HasHeader("Age")) << "the first one was pushed out";
  EXPECT_EQ(pages.Hits("/a"), 2u);
}

}  // namespace
}  // namespace glimpsor::server
