// How a worker looks after the browsers it runs, with real Chromium on loopback pages: a browser
// killed while the worker is idle or while a job runs is reaped and replaced, and the worker goes
// on serving; in the warm modes the worker's browser is replaced between jobs after the recycle
// count, never during one; in the context mode two workers share a browser, replaced once for
// both.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/procs.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Children of this process that ended and were not reaped.
std::vector<pid_t> Zombies() {
  std::vector<pid_t> out;
  for (const auto& p : pages::Processes()) {
    if (p.ppid == ::getpid() && p.state == 'Z') out.push_back(p.pid);
  }
  return out;
}

pages::Page Closed() {
  pages::Page p;
  p.status = 404;
  p.body = "closed";
  return p;
}

TEST_P(RealPool, AKilledBrowserIsReapedAndTheWorkerKeepsServing) {
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  server_.Set("/gate", Closed());
  Start(1);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "first job").width, 800u);

  // The worker is idle with its own browser (in the browser mode, beside the standby browser):
  // the browsers this process runs. Killed, they are replaced, and the next job is served: it does
  // not fail on a dead one. (A job's own browser ends just after its delivery.)
  const std::vector<pid_t> before = BrowsersUp(IdleBrowsers());
  ASSERT_EQ(before.size(), IdleBrowsers()) << ::testing::PrintToString(before);
  for (pid_t pid : before)
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "after an idle kill").width, 800u);
  EXPECT_TRUE(Eventually([&] {
    auto now = pages::BrowserChildren();
    auto old = [&](pid_t pid) {
      return std::find(before.begin(), before.end(), pid) != before.end();
    };
    return std::all_of(before.begin(), before.end(), pages::Reaped) &&
           now.size() == IdleBrowsers() && std::none_of(now.begin(), now.end(), old);
  })) << ::testing::PrintToString(pages::BrowserChildren());

  // A job whose browser dies while it waits for its page's flag ends with the failure of that
  // step; the next job is served. (The page polls its gate from its first script on, so a few
  // polls make sure the job is past loading.)
  const std::size_t polls = server_.Hits("/gate");
  auto running = CaptureAsync(server_.Url("/gated/graph"));
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/gate") > polls + 3; }));
  auto during = pages::BrowserChildren();
  ASSERT_FALSE(during.empty());
  for (pid_t pid : during)
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ExpectFailure(running.get(), server_.Url("/gated/graph"), "unable to evaluate rendering", "");
  server_.SetHtml("/gate", "open");
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/gated/graph")), "after a kill in flight"),
            (pages::PngSize{200, 100}));
  for (pid_t pid : during)
    EXPECT_TRUE(Eventually([&] { return pages::Reaped(pid); })) << pid;
  EXPECT_TRUE(Zombies().empty()) << ::testing::PrintToString(Zombies());
  EXPECT_FALSE(sink_->Find("ERROR", "chromium browser is gone, restarting it").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RealPool, kAllModes, ModeParamName);

class WarmPool : public RealPool {};

TEST_P(WarmPool, TheBrowserIsReplacedBetweenJobsAfterTheRecycleCount) {
  settings_.chromium_recycle = 2;
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  Start(1);
  // Each job holds its page until the test has looked at the browsers that run.
  std::vector<pid_t> seen;
  for (int i = 0; i < 5; ++i) {
    server_.Set("/gate", Closed());
    const std::size_t polls = server_.Hits("/gate");
    auto job = CaptureAsync(server_.Url("/gated/graph"));
    ASSERT_TRUE(Eventually([&] { return server_.Hits("/gate") > polls; })) << "job " << i;
    auto browsers = pages::BrowserChildren();
    ASSERT_EQ(browsers.size(), 1u) << "job " << i;
    seen.push_back(browsers[0]);
    server_.SetHtml("/gate", "open");
    EXPECT_EQ(ExpectImage(job.get(), "job " + std::to_string(i)), (pages::PngSize{200, 100}));
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_NE(seen[3], seen[4]);
  EXPECT_TRUE(pages::Reaped(seen[0]) && pages::Reaped(seen[2]));
  EXPECT_EQ(sink_->Find("INFO ", "chromium browser recycled").size(), 2u);
  EXPECT_TRUE(sink_->Find("ERROR", "unable to navigate to url").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, WarmPool, kWarmModes, ModeParamName);

// In the context mode every two workers share one browser: their jobs run side by side in it, a
// killed one is replaced once for both, and it is recycled after the recycle count of both
// workers' jobs together, without ending a job still running in it.
class SharedBrowserPool : public RealPoolBase {
 protected:
  SharedBrowserPool() : RealPoolBase(config::CaptureMode::Context) {}

  void SetUp() override {
    RealPoolBase::SetUp();
    for (const char* g : {"1", "2", "3"}) {
      server_.SetHtml(std::string("/gated") + g + "/graph",
                      AppPage("graphs", 200, 100, Gated(std::string("/gate") + g)));
      server_.Set(std::string("/gate") + g, Closed());
    }
  }

  // A graph page that sets its flag once `gate` answers 200.
  static std::string Gated(const std::string& gate) {
    return "(function poll(){fetch('" + gate +
           "',{cache:'no-store'}).then(r=>{if(r.ok){Quorvant.graphs.rendered=true}else{"
           "setTimeout(poll,100)}},()=>setTimeout(poll,100))})();";
  }

  // Starts a capture of the page held by gate `g` and waits until the page was served: the job
  // runs, and holds until the gate opens.
  std::future<Delivery> Held(const std::string& g) {
    const std::string path = "/gated" + g + "/graph";
    const std::size_t before = server_.Hits(path);
    auto job = CaptureAsync(server_.Url(path));
    EXPECT_TRUE(Eventually([&] { return server_.Hits(path) > before; })) << path;
    return job;
  }
  void Open(const std::string& g) { server_.SetHtml("/gate" + g, "open"); }
  void Close(const std::string& g) { server_.Set("/gate" + g, Closed()); }

  // Two jobs running at once, held by gates `a` and `b`.
  struct HeldPair {
    std::string a, b;
    std::future<Delivery> first, second;
  };
  HeldPair HoldTwo(const std::string& a, const std::string& b) {
    Close(a);
    Close(b);
    auto first = Held(a);
    return {a, b, std::move(first), Held(b)};
  }
  // Opens both gates: both jobs deliver their picture.
  void Finish(HeldPair& p, const std::string& what) {
    Open(p.a);
    Open(p.b);
    EXPECT_EQ(ExpectImage(p.first.get(), what + ", first"), (pages::PngSize{200, 100}));
    EXPECT_EQ(ExpectImage(p.second.get(), what + ", second"), (pages::PngSize{200, 100}));
  }

  // The browsers this process runs, once they are `n` (what runs then if they never are).
  std::vector<pid_t> BrowsersOnce(std::size_t n) {
    std::vector<pid_t> now;
    Eventually([&] { return (now = pages::BrowserChildren()).size() == n; });
    return now;
  }
};

TEST_F(SharedBrowserPool, EveryTwoWorkersShareABrowser) {
  Start(3);
  ASSERT_TRUE(Eventually([&] { return pool_->GetLoad().live == 3; }));
  // Three jobs at once, each held in its page: two browsers run them all.
  std::vector<std::future<Delivery>> jobs;
  for (const char* g : {"1", "2", "3"})
    jobs.push_back(Held(g));
  EXPECT_EQ(BrowsersOnce(2).size(), 2u) << ::testing::PrintToString(pages::BrowserChildren());
  EXPECT_EQ(pool_->GetLoad().browsers, 2u);
  EXPECT_EQ(pool_->GetLoad().busy, 3u);
  for (const char* g : {"1", "2", "3"})
    Open(g);
  for (auto& j : jobs)
    EXPECT_EQ(ExpectImage(j.get(), "held job"), (pages::PngSize{200, 100}));
}

// GLIMPSOR_CHROMIUM_SHARE=1: a browser per worker.
TEST_F(SharedBrowserPool, WithShareOneEveryWorkerHasItsOwnBrowser) {
  settings_.chromium_share = 1;
  Start(3);
  ASSERT_TRUE(Eventually([&] { return pool_->GetLoad().live == 3; }));
  EXPECT_EQ(BrowsersOnce(3).size(), 3u) << ::testing::PrintToString(pages::BrowserChildren());
  EXPECT_EQ(pool_->GetLoad().browsers, 3u);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "plain job").width, 800u);
}

TEST_F(SharedBrowserPool, AKilledSharedBrowserIsReplacedOnceAndBothWorkersServeOn) {
  Start(2);
  ASSERT_TRUE(Eventually([&] { return pool_->GetLoad().live == 2; }));
  // Two jobs at once run in the one browser, each in a renderer of its own besides the start
  // page's.
  HeldPair jobs = HoldTwo("1", "2");
  const std::vector<pid_t> before = BrowsersOnce(1);
  ASSERT_EQ(before.size(), 1u) << ::testing::PrintToString(before);
  EXPECT_GE(pages::Renderers(before[0]).size(), 3u);
  Finish(jobs, "before the kill");

  // Killed while both workers are idle: one browser replaces it, and both workers take it.
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  std::vector<pid_t> after;
  EXPECT_TRUE(Eventually([&] {
    after = pages::BrowserChildren();
    return pages::Reaped(before[0]) && after.size() == 1 && after[0] != before[0] &&
           pool_->GetLoad().live == 2;
  })) << ::testing::PrintToString(after);
  jobs = HoldTwo("1", "2");
  EXPECT_EQ(BrowsersOnce(1), after);
  Finish(jobs, "after the kill");
  EXPECT_EQ(sink_->Find("INFO ", "chromium browser restarted").size(), 1u);
  EXPECT_FALSE(sink_->Find("ERROR", "chromium browser is gone, restarting it").empty());
  EXPECT_TRUE(Zombies().empty()) << ::testing::PrintToString(Zombies());
}

TEST_F(SharedBrowserPool, TheSharedBrowserIsRecycledAfterBothWorkersJobsWithoutEndingOne) {
  settings_.chromium_recycle = 3;
  Start(2);
  ASSERT_TRUE(Eventually([&] { return pool_->GetLoad().live == 2; }));
  HeldPair jobs = HoldTwo("1", "2");
  const std::vector<pid_t> old = BrowsersOnce(1);
  ASSERT_EQ(old.size(), 1u);
  Finish(jobs, "jobs 1 and 2");

  // Job 4 holds in the old browser while the other worker runs job 3, the third of the browser:
  // that worker has it replaced, and job 4 still ends with its picture.
  Close("1");
  auto fourth = Held("1");
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "job 3").width, 800u);
  const std::vector<pid_t> both = BrowsersOnce(2);
  ASSERT_EQ(both.size(), 2u) << ::testing::PrintToString(both);
  EXPECT_TRUE(both[0] == old[0] || both[1] == old[0]) << ::testing::PrintToString(both);
  Open("1");
  EXPECT_EQ(ExpectImage(fourth.get(), "job 4"), (pages::PngSize{200, 100}));

  // The old browser ends once job 4's worker has let go of it; jobs 5 and 6 run in the new one.
  const std::vector<pid_t> fresh = BrowsersOnce(1);
  ASSERT_EQ(fresh.size(), 1u) << ::testing::PrintToString(fresh);
  EXPECT_NE(fresh[0], old[0]);
  EXPECT_TRUE(Eventually([&] { return pages::Reaped(old[0]); }));
  jobs = HoldTwo("2", "3");
  EXPECT_EQ(BrowsersOnce(1), fresh);
  Finish(jobs, "jobs 5 and 6");
  EXPECT_EQ(sink_->Find("INFO ", "chromium browser recycled").size(), 1u);
  EXPECT_TRUE(sink_->Find("ERROR", "unable to").empty());
}

}  // namespace
}  // namespace glimpsor::pool::testing
