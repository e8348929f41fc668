// The capture pool with real Chromium, on pages the test serves on loopback: the capture cases
// in each of the three capture modes, and what one job leaves for the next.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/fake_chromium.hpp"

using namespace std::chrono_literals;
using core::Context;
namespace pool = glimpsor::pool;
namespace errors = glimpsor::errors;
namespace pages = glimpsor::support::pages;
using pages::PngSize;
using pool::testing::AppPage;
using pool::testing::Delivery;
using pool::testing::Eventually;
using pool::testing::kGated;
using pool::testing::kLimit;
using pool::testing::kShortLimit;
using pool::testing::RealPool;
using pool::testing::RealPoolBase;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Cases that only exist where each job launches a browser of its own.
using BrowserPool = RealPoolBase;

TEST_P(RealPool, CapturesPlainAndProbedPages) {
  server_.SetHtml("/app/graph/1", AppPage("graphs", 300, 200,
                                          "setTimeout(()=>{Quorvant.graphs.rendered=true},300)"));
  server_.SetHtml("/app/dashboard/2", AppPage("dashboards", 310, 210,
                                              "setTimeout(()=>{Quorvant.dashboards.rendered=true},"
                                              "300)"));
  server_.SetHtml("/app/worksheet/3", AppPage("worksheets", 320, 220,
                                              "setTimeout(()=>{Quorvant.worksheets.rendered=true},"
                                              "300)"));
  // Only the graphs flag exists on these two: any other probe would fail on them.
  server_.SetHtml("/app/view", AppPage("graphs", 330, 230, "Quorvant.graphs.rendered=true"));
  server_.SetHtml("/app/dashboard/graph",
                  AppPage("graphs", 340, 240, "Quorvant.graphs.rendered=true"));
  Start(2);

  struct Case {
    std::string path;
    PngSize size;  // width 0: check only the width of "body"
  };
  const Case cases[] = {
      {"/plain", {800, 0}},
      {"/app/graph/1", {300, 200}},
      {"/app/dashboard/2", {310, 210}},
      {"/app/worksheet/3", {320, 220}},
      {"/app/view?kind=graph", {330, 230}},  // "graph" only in the query
      {"/app/dashboard/graph", {340, 240}},  // "dashboard" and "graph": the graphs probe
  };
  std::vector<std::future<Delivery>> running;
  for (const auto& c : cases) {
    running.push_back(
        std::async(std::launch::async, [&, url = server_.Url(c.path)] { return Capture(url); }));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    Delivery d = running[i].get();
    const std::string* png = d.Image();
    ASSERT_NE(png, nullptr) << cases[i].path << ": " << d.Describe();
    PngSize got = pages::ReadPngSize(*png);
    if (cases[i].size.height == 0) {
      EXPECT_EQ(got.width, cases[i].size.width) << cases[i].path;  // the body, at viewport width
      EXPECT_GT(got.height, 0u);
    } else {
      EXPECT_EQ(got, cases[i].size) << cases[i].path;
    }
  }
  EXPECT_TRUE(sink_->Find("ERROR", "unable to navigate to url").empty());
}

TEST_P(RealPool, ProbeFailures) {
  // The page's script never defines Quorvant: the first evaluation throws.
  server_.SetHtml("/app/graph/missing", AppPage("", 300, 200, ""));
  // The flag never turns true: polled until the time limit.
  server_.SetHtml("/app/graph/never", AppPage("graphs", 300, 200, ""));
  // Rendered, but the content element does not exist: the screenshot waits for it until the limit.
  server_.SetHtml("/app/graph/nocontent",
                  AppPage("graphs", 0, 0, "Quorvant.graphs.rendered=true", false));
  settings_.chromium_timeout = kShortLimit;
  Start(3);

  auto missing =
      std::async(std::launch::async, [&] { return Capture(server_.Url("/app/graph/missing")); });
  auto never =
      std::async(std::launch::async, [&] { return Capture(server_.Url("/app/graph/never")); });
  auto nocontent =
      std::async(std::launch::async, [&] { return Capture(server_.Url("/app/graph/nocontent")); });

  ExpectFailure(missing.get(), server_.Url("/app/graph/missing"), "unable to evaluate rendering",
                "Quorvant is not defined");
  ExpectFailure(never.get(), server_.Url("/app/graph/never"), "unable to evaluate rendering",
                "context deadline exceeded");
  ExpectFailure(nocontent.get(), server_.Url("/app/graph/nocontent"),
                "unable to capture rendered image", "context deadline exceeded");
}

TEST_P(RealPool, NavigationFailures) {
  std::string dead_url;
  {
    pages::PageServer gone;
    dead_url = gone.Url("/graph");
  }
  pages::Page hang;
  hang.mode = pages::Page::Mode::Hang;
  server_.Set("/hang", hang);
  settings_.chromium_timeout = kShortLimit;
  Start(2);

  auto refused = std::async(std::launch::async, [&] { return Capture(dead_url); });
  auto hanging = std::async(std::launch::async, [&] { return Capture(server_.Url("/hang")); });
  ExpectFailure(refused.get(), dead_url, "unable to navigate to url",
                "page load error net::ERR_CONNECTION_REFUSED");
  ExpectFailure(hanging.get(), server_.Url("/hang"), "unable to navigate to url",
                "context deadline exceeded");

  // A requester that is already gone: the job is still taken, fails at once, and launches nothing.
  auto [gone_ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ExpectFailure(Capture(server_.Url("/plain"), gone_ctx), server_.Url("/plain"),
                "unable to navigate to url", "context canceled");
  EXPECT_EQ(server_.Hits("/plain"), 0u);
}

TEST_F(BrowserPool, JobBrowserThatCannotStartFailsTheJob) {
  // The job's browser is found on PATH: there, "chromium" is the stand-in, which exits at once.
  // The worker's own browser is the real one.
  std::string bin = pages::TestRoot() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::rename(pages::FakeChromium(FAKE_CHROMIUM, "exit"), bin + "/chromium");
  settings_.search_path = bin;
  settings_.chromium_path = "/usr/lib/chromium/chromium";
  Start(1);
  ExpectFailure(Capture(server_.Url("/plain")), server_.Url("/plain"), "unable to navigate to url",
                "chromium exited before announcing its DevTools endpoint: [fake] cannot open "
                "display");
  pool_->Close();
  pool_.reset();
  std::filesystem::remove_all(bin);
}

TEST_P(RealPool, TwoWorkersThreeJobs) {
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  Start(2);
  std::vector<std::future<Delivery>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(
        std::async(std::launch::async, [&] { return Capture(server_.Url("/gated/graph")); }));
  }
  // Two jobs reach their pages and wait for the gate; the third stays queued.
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (server_.Hits("/gated/graph") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(server_.Hits("/gated/graph"), 2u);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_.Hits("/gated/graph"), 2u);
  server_.SetHtml("/gate", "open");
  for (auto& j : jobs) {
    Delivery d = j.get();
    ASSERT_NE(d.Image(), nullptr);
    EXPECT_EQ(pages::ReadPngSize(*d.Image()), (PngSize{200, 100}));
  }
  EXPECT_EQ(server_.Hits("/gated/graph"), 3u);
}

TEST_P(RealPool, CloseLetsTheRunningJobDeliverThenStopsTheWorker) {
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  Start(1);
  auto job = std::async(std::launch::async, [&] { return Capture(server_.Url("/gated/graph")); });
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (server_.Hits("/gate") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(server_.Hits("/gate"), 0u);
  pool_->Close();  // returns at once
  EXPECT_FALSE(pool_->Enqueue(pool::NewCapture(Context::Background(), server_.Url("/plain"))));
  EXPECT_TRUE(sink_->Find("INFO ", "worker stopped").empty());  // busy with the job
  server_.SetHtml("/gate", "open");
  Delivery d = job.get();
  ASSERT_NE(d.Image(), nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  EXPECT_TRUE(pool_->Wait(ctx));
  cancel();
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 1u);
  EXPECT_EQ(server_.Hits("/plain"), 0u);
}

TEST_F(BrowserPool, AWorkerWhoseFirstLaunchFailsTriesAgainAndServes) {
  settings_.chromium_path =
      pages::FakeChromium(FAKE_CHROMIUM, "fail-once:" + pages::TestRoot() + "/failed-once");
  Start(2);
  // One worker's first launch fails; it tries again after its back-off, and that launch succeeds.
  ASSERT_TRUE(Eventually([&] {
    return pool_->GetLoad().live == 2 &&
           !sink_->Find("INFO ", "chromium browser restarted").empty();
  })) << ::testing::PrintToString(sink_->Lines());
  auto failed = sink_->Find("ERROR", "unable to start chromium browser");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("failing this start on purpose"), std::string::npos) << failed[0];
  EXPECT_TRUE(sink_->Find("INFO ", "worker stopped").empty());
  EXPECT_FALSE(pool_->GetLoad().no_worker);
  // Both serve jobs, side by side.
  auto a = CaptureAsync(server_.Url("/plain"));
  auto b = CaptureAsync(server_.Url("/plain"));
  ExpectImage(a.get(), "first");
  ExpectImage(b.get(), "second");
  pool_->Close();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  EXPECT_TRUE(pool_->Wait(ctx));
  cancel();
  EXPECT_EQ(sink_->Find("INFO ", "starting worker").size(), 2u);
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 2u);
}

// A graph page that reports, in the size of its content element, what it finds of an earlier
// job: width 10 × (1 + 1 cookie + 2 local storage + 4 session storage or window name + 8 IndexedDB
// database) before it touches anything, height the same after. With "set" in its query it stores
// all five itself; with "popup=<url>" it also opens that page in a new window and waits for its
// message; with "notify" it posts a message to its opener when done; with "report" it posts both
// figures to the page that frames it.
const std::string kStatePage = R"(<html><body style='margin:0'>
<div class='page-content' style='width:5px;height:5px;background:#36a'></div><script>
window.Quorvant = {graphs: {rendered: false}};
const K = 'glimpsor_probe';
async function seen() {
  let idb = false;
  try { idb = (await indexedDB.databases()).some(d => d.name === K); } catch (e) {}
  return 1 + (document.cookie.includes(K + '=') ? 1 : 0) +
      (localStorage.getItem(K) !== null ? 2 : 0) +
      (sessionStorage.getItem(K) !== null || window.name === K ? 4 : 0) + (idb ? 8 : 0);
}
function put() {
  document.cookie = K + '=1; max-age=3600; path=/';
  localStorage.setItem(K, '1');
  sessionStorage.setItem(K, '1');
  window.name = K;
  return new Promise(r => { const q = indexedDB.open(K);
    q.onsuccess = () => { q.result.close(); r(); }; q.onerror = () => r(); });
}
(async () => {
  const p = new URLSearchParams(location.search);
  const before = await seen();
  if (p.has('set')) await put();
  if (p.has('popup')) {
    await new Promise(r => { addEventListener('message', r); window.open(p.get('popup')); });
  }
  if (p.has('notify') && window.opener) window.opener.postMessage('done', '*');
  const after = await seen();
  if (p.has('report') && window.parent !== window) parent.postMessage({before, after}, '*');
  const e = document.querySelector('.page-content');
  e.style.width = (10 * before) + 'px';
  e.style.height = (10 * after) + 'px';
  Quorvant.graphs.rendered = true;
})();
</script></body></html>)";

// A graph page that frames the page named by its "src" parameter and takes on the two figures the
// framed state page reports (see above).
const std::string kFramePage = R"(<html><body style='margin:0'>
<div class='page-content' style='width:5px;height:5px;background:#36a'></div><script>
window.Quorvant = {graphs: {rendered: false}};
addEventListener('message', (m) => {
  const e = document.querySelector('.page-content');
  e.style.width = (10 * m.data.before) + 'px';
  e.style.height = (10 * m.data.after) + 'px';
  Quorvant.graphs.rendered = true;
});
const f = document.createElement('iframe');
f.src = new URLSearchParams(location.search).get('src');
document.body.appendChild(f);
</script></body></html>)";

// `url` percent-encoded to travel as a query parameter's value.
std::string Encoded(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

// Job 1 stores a cookie, local and session storage, its window's name and an IndexedDB database on
// its own origin and, through a window it opens, on a second origin; the next jobs on the same
// worker, on either origin, find none of it.
TEST_P(RealPool, AJobSeesNothingOfAnEarlierJob) {
  pages::PageServer other("127.0.0.2");
  server_.SetHtml("/graph/state", kStatePage);
  other.SetHtml("/graph/state", kStatePage);
  Start(1);

  const std::string encoded = Encoded(other.Url("/graph/state?set&notify"));
  // Everything was stored, and the page saw it.
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/graph/state?set&popup=" + encoded)), "first job"),
            (PngSize{10, 160}));
  ASSERT_EQ(other.Hits("/graph/state"), 1u);
  // The same site first: a navigation to another site may itself drop what the window kept.
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/graph/state")), "first origin"), (PngSize{10, 10}));
  EXPECT_EQ(ExpectImage(Capture(other.Url("/graph/state")), "second origin"), (PngSize{10, 10}));
  // In the page mode that came from clearing the one page, not from replacing it.
  for (const auto& line : sink_->Lines())
    EXPECT_EQ(line.find("unable to clear the page"), std::string::npos) << line;
}

// A frame from another site keeps its storage apart, under the site of the page that frames it.
// Job 1's frame stores there; the same frame in the same page on the next job finds none of it.
TEST_P(RealPool, AFrameSeesNothingOfAnEarlierJobsFrame) {
  pages::PageServer other("127.0.0.2");
  server_.SetHtml("/graph/frame", kFramePage);
  other.SetHtml("/graph/state", kStatePage);
  Start(1);

  auto framed = [&](const std::string& query) {
    return server_.Url("/graph/frame?src=" + Encoded(other.Url("/graph/state?" + query)));
  };
  pages::PngSize first = ExpectImage(Capture(framed("set&report")), "first job");
  EXPECT_EQ(first.width, 10u);
  EXPECT_GT(first.height, 10u) << "the first job's frame stored nothing";
  pages::PngSize next = ExpectImage(Capture(framed("report")), "next job");
  EXPECT_EQ(next, (pages::PngSize{10, 10})) << "the next job's frame found what the first stored";
}

INSTANTIATE_TEST_SUITE_P(Modes, RealPool, pool::testing::kAllModes, pool::testing::ModeParamName);

}  // namespace
