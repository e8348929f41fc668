// Shared captures and the image cache through the served service: real HTTP on loopback, a real
// Chromium pool, pages served on loopback that count the requests they get, and the service's own
// metrics registries read through /stats and /metrics.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/errors/error.hpp"
#include "src/pool/pool.hpp"
#include "src/server/flights.hpp"
#include "src/server/image_cache.hpp"
#include "src/server/options.hpp"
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
      EXPECT_EQ(r.Header("Cache-Control"), "no-store") << "kept by no one";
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
    // A 304 updates what a cache stored: it says what the image is, never the error type.
    EXPECT_EQ(r.Header("Content-Type"), "image/png") << c.if_none_match;
    if (c.status == 304) {
      EXPECT_FALSE(r.HasHeader("Content-Length")) << c.if_none_match;
    }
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

// The key the service keeps and shares the image of `url` under, asked for with no option and
// by any client (the scope shared).
std::string SharedKey(const std::string& url) {
  errors::Result<pool::CaptureRequest> request = ParseCaptureRequest(ParseQuery("url=" + url));
  EXPECT_TRUE(request.Ok());
  return request ? ScopedKey(std::nullopt, request->Key()) : std::string();
}

// This process's resident memory in MiB (the served service runs in it).
long RssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// Slow readers of one kept 20 MB image: every answer refers to the image the cache holds, so
// fifty answers being written at once take next to no memory beyond it, and the memory they
// took is given back when they leave.
TEST(ImageCache, SlowReadersOfOneKeptImageShareIt) {
  constexpr int kReaders = 50;
  constexpr std::size_t kImage = 20u << 20;
  PageServer pages;  // never asked: the image is in the cache
  const std::string url = pages.Url("/kept");
  config::Settings s = Fresh();
  s.workers = 1;
  s.cache_ttl = 1h;
  Served svc(s);
  const std::shared_ptr<ImageCache>& cache = svc.Svc().Cache();
  ASSERT_TRUE(cache);
  {
    auto image = std::make_shared<CapturedImage>();
    image->bytes.resize(kImage);
    std::uint32_t x = 1;
    for (char& c : image->bytes) {  // incompressible, and every page of it touched
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    image->content_type = "image/png";
    image->etag = StrongTag(image->bytes);
    image->stored = cache->Now();
    ASSERT_TRUE(cache->Put(SharedKey(url), std::move(image)));
  }
  const std::string request = "GET /?url=" + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  const long before = RssMiB();
  ASSERT_GT(before, 0);
  long peak = before;
  {
    std::vector<std::unique_ptr<testing::RawConn>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<testing::RawConn>(svc.Port(), 4096));
      ASSERT_TRUE(readers.back()->Send(request));
    }
    // Every answer is being written (its head has arrived) and none can finish: nobody reads on.
    for (auto& r : readers) {
      ASSERT_TRUE(r->WaitReceived(64, 30s)) << r->Received();
      EXPECT_TRUE(r->Received().starts_with("HTTP/1.1 200")) << r->Received().substr(0, 64);
    }
    for (int i = 0; i < 10; ++i) {
      peak = std::max(peak, RssMiB());
      std::this_thread::sleep_for(50ms);
    }
  }  // the readers hang up
  EXPECT_LT(peak - before, 100) << "MiB: before " << before << ", with the readers " << peak;
  EXPECT_TRUE(Eventually([&] { return RssMiB() - before < 100; }, 30s))
      << "MiB: before " << before << ", after the readers left " << RssMiB();

  // What the readers were sent is the image, whole.
  HttpResponse whole = svc.Image(url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, cache->Get(SharedKey(url))->bytes);
  EXPECT_TRUE(whole.HasHeader("Age"));
}

// A request that joins a shared capture keeps its own time limit: the capture goes on after the
// request that started it timed out, and the one that joined later, with time left, gets the
// image.
TEST(SharedCaptures, AJoinerWithMoreTimeLeftGetsTheImageAfterTheStarterTimedOut) {
  PageServer pages;
  Page block;
  block.body = "<html><body><h1>first in the queue</h1></body></html>";
  block.delay = 5s;
  pages.Set("/block", block);
  ServeSlow(pages, "shared past its starter", 5s);
  config::Settings s = Fresh();
  s.workers = 1;
  s.server_timeout = 8s;  // each request's own limit; a capture keeps its longer one
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  // The starter waits in the queue behind another capture, so that its time runs out while the
  // shared capture is still loading; the joiner comes once that capture has started.
  auto blocker = std::async(std::launch::async, [&] { return svc.Image(pages.Url("/block")); });
  ASSERT_TRUE(Eventually([&] { return pages.Hits("/block") == 1; }, 30s));
  auto starter = std::async(std::launch::async, [&] { return svc.Image(pages.Url("/slow")); });
  ASSERT_TRUE(Eventually([&] { return pages.Hits("/slow") == 1; }, 30s));
  auto joiner = std::async(std::launch::async, [&] { return svc.Image(pages.Url("/slow")); });
  ASSERT_TRUE(Eventually([&] { return svc.Counter("captures_shared") == 1; }));

  EXPECT_EQ(blocker.get().status, 200);
  HttpResponse first = starter.get();
  EXPECT_EQ(first.status, 500) << "the starter's own time ran out: " << first.body;
  EXPECT_NE(first.body.find("ContextTimeout"), std::string::npos) << first.body;
  HttpResponse later = joiner.get();
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_TRUE(IsPng(later.body));
  EXPECT_EQ(pages.Hits("/slow"), 1u) << "one capture, for both";
}

// A refusal at a limit belongs to the request that was refused: a request that had joined its
// capture is not answered with it, but asks on its own terms, and gets the image.
TEST(SharedCaptures, AJoinerIsNotAnsweredTheStartersRefusal) {
  PageServer pages;
  pages.SetHtml("/page", "<html><body><h1>on its own terms</h1></body></html>");
  const std::string url = pages.Url("/page");
  config::Settings s = Fresh();
  s.workers = 1;
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  // The test starts the capture, standing for an earlier request of the same client (its place in
  // the queue taken) whose job the pool will refuse at the queue's limit; the request sent next
  // joins it.
  Flights::Ticket starter = svc.Svc().CapturesInFlight().Join(SharedKey(url), [](const auto&) {});
  ASSERT_TRUE(starter.Starter());
  ASSERT_TRUE(starter.Of()->AddPlace("127.0.0.1"));
  auto joiner = std::async(std::launch::async, [&] { return svc.Image(url); });
  ASSERT_TRUE(Eventually([&] { return svc.Counter("captures_shared") == 1; }));
  ASSERT_TRUE(starter.Of()->Deliver(std::make_shared<const CaptureOutcome>(
      CaptureOutcome{errors::Share(errors::New(errors::ErrTooManyRequests,
                                               "too many captures waiting for this client")),
                     true})));

  HttpResponse r = joiner.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(IsPng(r.body));
  EXPECT_FALSE(r.HasHeader("Retry-After"));
  EXPECT_EQ(pages.Hits("/page"), 1u) << "its own capture";
}

// A request that joins another client's capture while it still waits in the queue waits in its
// own client's turn, not behind the other client's earlier jobs: the first of the two places to
// come up runs the one capture, for both.
TEST(SharedCaptures, AJoinerWaitsInItsOwnTurn) {
  PageServer pages;
  for (const std::string path : {"/a1", "/a2", "/a3", "/x"}) {
    Page page;
    page.body = "<html><body><h1>" + path + "</h1></body></html>";
    page.delay = 1s;
    pages.Set(path, page);
  }
  config::Settings s = Fresh();
  s.workers = 1;
  s.client_header = "X-Client";
  Served svc(s);
  ASSERT_TRUE(svc.Ready());

  auto ask = [&](const std::string& client, const std::string& path) {
    return std::async(std::launch::async, [&svc, &pages, client, path] {
      return svc.Image(pages.Url(path), {"X-Client: " + client});
    });
  };
  // A keeps the worker busy and queues three more captures, then the shared one behind them.
  std::vector<std::future<HttpResponse>> of_a;
  of_a.push_back(ask("a", "/a1"));
  ASSERT_TRUE(Eventually([&] { return pages.Hits("/a1") == 1; }, 30s));
  const auto waiting = [&] { return svc.Svc().Pool()->GetLoad().queued; };
  std::size_t queued = 0;
  for (const std::string path : {"/a2", "/a3", "/x"}) {
    of_a.push_back(ask("a", path));
    ++queued;
    ASSERT_TRUE(Eventually([&] { return waiting() == queued; }));  // queued in this order
  }
  auto b = ask("b", "/x");
  ASSERT_TRUE(Eventually([&] { return svc.Counter("captures_shared") == 1; }));

  HttpResponse got = b.get();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(IsPng(got.body));
  EXPECT_EQ(pages.Hits("/a3"), 0u) << "B's turn came before A's later captures";
  for (auto& r : of_a)
    EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(pages.Hits("/x"), 1u) << "one capture for both clients";
}

// With access tokens on, kept images and captures in flight are each client's own: another
// client never gets one (no Age, a capture of its own) nor replaces one with no-cache, and the
// answers say they are private. With the scope shared, every client gets the one kept image.
TEST(ImageCache, WithTokensEachClientHasItsOwnImages) {
  const std::string kA = "client-a-0123456789abcdef";
  const std::string kB = "client-b-0123456789abcdef";
  struct Case {
    const char* name;
    config::CacheScope scope;
    bool per_client;
  } cases[] = {{"the default with tokens", config::CacheScope::Auto, true},
               {"client", config::CacheScope::Client, true},
               {"shared", config::CacheScope::Shared, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageServer pages;
    // Every capture draws something else: the tag tells captures apart.
    pages.SetHtml("/page",
                  "<html><body><h1 id=n></h1><script>n.textContent=Math.random()</script>"
                  "</body></html>");
    ServeSlow(pages, "in flight", 2s);
    const std::string url = pages.Url("/page");
    config::Settings s = Fresh();
    s.workers = 1;
    s.cache_ttl = 1h;
    s.api_tokens = kA + "," + kB;
    s.cache_scope = c.scope;
    Served svc(s);
    ASSERT_TRUE(svc.Ready());
    const std::string as_a = "Authorization: Bearer " + kA;
    const std::string as_b = "Authorization: Bearer " + kB;

    HttpResponse a = svc.Image(url, {as_a});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Cache-Control").starts_with("private, max-age="), c.per_client)
        << a.Header("Cache-Control");
    HttpResponse b = svc.Image(url, {as_b});
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(b.HasHeader("Age"), !c.per_client);
    EXPECT_EQ(b.Header("ETag") == a.Header("ETag"), !c.per_client);
    EXPECT_EQ(pages.Hits("/page"), c.per_client ? 2u : 1u);
    // Naming A's tag gets B nothing of A's.
    HttpResponse b_304 = svc.Image(url, {as_b, "If-None-Match: " + a.Header("ETag")});
    EXPECT_EQ(b_304.status, c.per_client ? 200 : 304);

    HttpResponse refresh = svc.Image(url, {as_b, "Cache-Control: no-cache"});
    ASSERT_EQ(refresh.status, 200) << refresh.body;
    EXPECT_FALSE(refresh.HasHeader("Age"));
    HttpResponse a_again = svc.Image(url, {as_a});
    EXPECT_TRUE(a_again.HasHeader("Age"));
    EXPECT_EQ(a_again.Header("ETag"), c.per_client ? a.Header("ETag") : refresh.Header("ETag"))
        << "B's refresh replaces only what B may be answered";
    EXPECT_EQ(a_again.Header("Cache-Control").starts_with("private, "), c.per_client);

    // Identical requests of two clients at once: one capture each, or one shared.
    auto slow_a =
        std::async(std::launch::async, [&] { return svc.Image(pages.Url("/slow"), {as_a}); });
    ASSERT_TRUE(Eventually([&] { return pages.Hits("/slow") == 1; }, 30s));
    HttpResponse slow_b = svc.Image(pages.Url("/slow"), {as_b});
    EXPECT_EQ(slow_a.get().status, 200);
    EXPECT_EQ(slow_b.status, 200) << slow_b.body;
    EXPECT_EQ(pages.Hits("/slow"), c.per_client ? 2u : 1u);
    EXPECT_EQ(svc.Counter("captures_shared"), c.per_client ? 0 : 1);
  }
}

}  // namespace
}  // namespace glimpsor::server
