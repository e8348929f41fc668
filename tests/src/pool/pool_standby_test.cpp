// The browser mode's standby browsers, with real Chromium on loopback pages: a job runs in a
// browser launched before it was queued, which no other job gets and which is replaced at once;
// a standby browser killed while it waits is replaced and no job fails on it; a job whose context
// ends mid-capture ends its standby browser; the pool's stop ends them all; without standby
// browsers nothing is launched ahead of a job, and the browser a job launches is counted while it
// runs; failed standby launches back off.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/fake_chromium.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// A generous bound on the "launch" phase of a job that took a standby browser: a DevTools round
// trip. A launch of the job's own browser (the browser's start, its endpoint, the connection and
// the start page) takes longer.
constexpr auto kTaken = std::chrono::milliseconds(100);

bool Has(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

class StandbyPool : public RealPoolBase {
 protected:
  // The duration of the "launch" phase of the job that ran last.
  std::chrono::nanoseconds LastLaunch() {
    auto launches = observer_->Phases("launch");
    return launches.empty() ? std::chrono::nanoseconds::max() : launches.back();
  }

  // With one worker and one standby browser up, which is which: the first job runs in the standby
  // browser, so of the two that were up before it, the one still up after it is the worker's.
  // Returns the worker's browser and the standby browser that replaced the one the job took.
  std::pair<pid_t, pid_t> TellApart() {
    const std::vector<pid_t> before = BrowsersUp(2);
    EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "first job").width, 800u);
    const std::vector<pid_t> after = BrowsersUp(2);
    EXPECT_EQ(before.size(), 2u);
    EXPECT_EQ(after.size(), 2u);
    if (before.size() != 2 || after.size() != 2) return {0, 0};
    const pid_t worker = Has(after, before[0]) ? before[0] : before[1];
    EXPECT_TRUE(Has(after, worker))
        << ::testing::PrintToString(before) << " then " << ::testing::PrintToString(after);
    return {worker, after[0] == worker ? after[1] : after[0]};
  }
};

TEST_F(StandbyPool, EachJobRunsInABrowserLaunchedBeforeItThatNoOtherJobGets) {
  Start(1);
  std::vector<pid_t> up = BrowsersUp(2);  // the worker's browser and one standby browser
  pid_t worker = 0;
  std::vector<pid_t> jobs;  // the browser each job ran in
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(up.size(), 2u) << ::testing::PrintToString(up);
    EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "job").width, 800u);
    EXPECT_LT(LastLaunch(), kTaken);
    // Of the two up before the job, the job's is gone (reaped) and the worker's is left; a new
    // standby browser took the job's place.
    const std::vector<pid_t> after = BrowsersUp(2);
    ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
    const int left = static_cast<int>(Has(after, up[0])) + static_cast<int>(Has(after, up[1]));
    ASSERT_EQ(left, 1) << ::testing::PrintToString(up) << " then "
                       << ::testing::PrintToString(after);
    if (worker == 0) worker = Has(after, up[0]) ? up[0] : up[1];
    ASSERT_TRUE(Has(up, worker) && Has(after, worker));
    const pid_t job = up[0] == worker ? up[1] : up[0];
    EXPECT_TRUE(pages::Reaped(job));
    EXPECT_FALSE(Has(jobs, job)) << "a browser served two jobs";
    jobs.push_back(job);
    up = after;
  }
  EXPECT_TRUE(sink_->Find("WARN ", "standby chromium browser").empty());
}

TEST_F(StandbyPool, AKilledStandbyBrowserIsReplacedAndNoJobFails) {
  Start(1);
  auto [worker, standby] = TellApart();
  ASSERT_NE(worker, 0);

  // Killed while no job comes: the keeper finds it dead and launches another.
  ASSERT_EQ(::kill(standby, SIGKILL), 0);
  std::vector<pid_t> up;
  EXPECT_TRUE(Eventually([&] {
    up = BrowsersUp(2);
    return pages::Reaped(standby) && Has(up, worker) && !Has(up, standby);
  })) << ::testing::PrintToString(up);
  EXPECT_FALSE(sink_->Find("WARN ", "standby chromium browser replaced").empty());

  // Killed just before a job comes: the job finds it dead and runs in a browser of its own, or in
  // the replacement if that is up by then.
  ASSERT_EQ(up.size(), 2u);
  const pid_t next = up[0] == worker ? up[1] : up[0];
  ASSERT_EQ(::kill(next, SIGKILL), 0);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "job after a kill").width, 800u);
  EXPECT_TRUE(Eventually([&] { return pages::Reaped(next); })) << next;
  up = BrowsersUp(2);
  EXPECT_TRUE(Has(up, worker) && !Has(up, next)) << ::testing::PrintToString(up);
  EXPECT_TRUE(sink_->Find("ERROR", "unable to navigate to url").empty());
}

TEST_F(StandbyPool, AJobWhoseContextEndsMidCaptureEndsItsStandbyBrowser) {
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  Start(1);
  auto [worker, standby] = TellApart();
  ASSERT_NE(worker, 0);

  // The job waits for a gate that never opens, far within its capture limit; its requester goes.
  auto [requester, leave] = core::Context::WithCancel(core::Context::Background());
  const std::string url = server_.Url("/gated/graph");
  auto job = pool::NewCapture(requester, url);
  ASSERT_TRUE(pool_->Enqueue(job));
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/gate") > 3; }));
  EXPECT_LT(LastLaunch(), kTaken) << "the job did not take the standby browser";
  leave();
  // Its steps fail at once, and its browser, the standby one, ends with it.
  auto [wait, stop] = core::Context::WithTimeout(core::Context::Background(), kShortLimit);
  Delivery d = Await(*job, wait);
  stop();
  ExpectFailure(d, url, "unable to evaluate rendering", "context canceled");
  EXPECT_TRUE(Eventually([&] { return pages::Reaped(standby); }, kShortLimit)) << standby;
  const std::vector<pid_t> up = BrowsersUp(2);
  EXPECT_TRUE(Has(up, worker) && !Has(up, standby)) << ::testing::PrintToString(up);
}

TEST_F(StandbyPool, StopEndsEveryStandbyBrowser) {
  struct Case {
    const char* name;
    int workers;
    std::uint64_t standby;
    bool up;  // stop once every browser is up, else while the standby launches are under way
  };
  const Case cases[] = {
      {"all up", 2, 2, true},
      {"launching", 2, 2, false},
      {"more asked for than workers", 1, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.chromium_standby = c.standby;
    Start(c.workers);
    if (c.up) {
      EXPECT_EQ(BrowsersUp(IdleBrowsers()).size(), IdleBrowsers());
    } else {
      EXPECT_TRUE(Eventually(
          [&] { return pages::BrowserChildren().size() > static_cast<std::size_t>(c.workers); }));
    }
    StopPool();
    // The pool's end has reaped them all and removed their profiles.
    EXPECT_EQ(pages::BrowserChildren(), std::vector<pid_t>{});
    EXPECT_EQ(pages::CheckNoLeftovers(std::chrono::seconds(5)), "");
  }
}

TEST_F(StandbyPool, NothingIsLaunchedAheadWithoutStandbyBrowsers) {
  struct Case {
    int workers;
    std::uint64_t standby;
    std::size_t ahead;  // browsers launched ahead of the jobs
  };
  const Case cases[] = {{1, 0, 0}, {2, 1, 1}, {2, 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, standby " << c.standby);
    settings_.chromium_standby = c.standby;
    Start(c.workers);
    const std::size_t idle = static_cast<std::size_t>(c.workers) + c.ahead;
    ASSERT_EQ(BrowsersUp(idle).size(), idle);
    EXPECT_TRUE(Eventually([&] { return pool_->GetLoad().live == settings_.workers; }));
    // About a launch's time more: no other browser starts while no job comes.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pages::BrowserChildren().size(), idle);
    EXPECT_EQ(observer_->MostBrowsers(), idle);
    EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "job").width, 800u);
    if (c.ahead == 0) {
      EXPECT_GT(LastLaunch(), kTaken) << "the job did not launch its browser";
    } else {
      EXPECT_LT(LastLaunch(), kTaken) << "the job did not take a standby browser";
    }
    StopPool();
  }
}

// The figures the observer is told count the browser a job launched for itself while the job
// runs, and no longer once it has ended.
TEST_F(StandbyPool, TheObserverIsToldOfTheBrowserAJobLaunches) {
  settings_.chromium_standby = 0;
  Start(1);
  ASSERT_EQ(BrowsersUp(1).size(), 1u);
  EXPECT_EQ(observer_->MostBrowsers(), 1u);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "job").width, 800u);
  EXPECT_GT(LastLaunch(), kTaken) << "the job did not launch its browser";
  EXPECT_EQ(observer_->MostBrowsers(), 2u);
  EXPECT_TRUE(Eventually([&] {
    const Load last = observer_->Last();
    return last.busy == 0 && last.browsers == 1;
  }));
}

TEST_F(StandbyPool, FailedStandbyLaunchesBackOffAndJobsLaunchTheirOwn) {
  // The job browsers are found on PATH, where "chromium" is a stand-in: it exits at once, or
  // never announces an endpoint. The worker's own browser is the real one.
  struct Case {
    const char* mode;
    std::size_t failures;  // standby launch failures to wait for
    // What the log says of the first: the stand-in's exit, or the end of the launch limit (which
    // the wait for the endpoint may report first).
    std::vector<std::string> causes;
    std::chrono::milliseconds apart;  // at least, from the first failure to the last: the back-off
  };
  const Case cases[] = {
      {"exit", 3, {"chromium exited before announcing its DevTools endpoint"}, 2900ms},
      {"silent", 1, {"chromium did not start within 20s", "websocket url timeout reached"}, 0ms},
  };
  const std::string bin = pages::TestRoot() + "/bin";
  const std::string failure = "unable to start standby chromium browser";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::create_directories(bin);
    std::filesystem::rename(pages::FakeChromium(FAKE_CHROMIUM, c.mode), bin + "/chromium");
    settings_.search_path = bin;
    settings_.chromium_path = "/usr/lib/chromium/chromium";
    const std::size_t earlier = sink_->Find("ERROR", failure).size();
    Start(1);
    std::vector<std::chrono::steady_clock::time_point> seen;
    EXPECT_TRUE(Eventually([&] {
      const std::size_t n = sink_->Find("ERROR", failure).size() - earlier;
      while (seen.size() < n)
        seen.push_back(std::chrono::steady_clock::now());
      return n >= c.failures;
    }));
    const auto failed = sink_->Find("ERROR", failure);
    ASSERT_GT(failed.size(), earlier);
    const std::string& first = failed[earlier];
    EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(), [&](const std::string& cause) {
      return first.find(cause) != std::string::npos;
    })) << first;
    EXPECT_GE(seen.back() - seen.front(), c.apart) << seen.size() << " failures";
    // A failed launch is not counted: only the worker's browser is up.
    EXPECT_EQ(pool_->GetLoad().browsers, 1u);
    StopPool();
    std::filesystem::remove_all(bin);
  }
}

}  // namespace
}  // namespace glimpsor::pool::testing
