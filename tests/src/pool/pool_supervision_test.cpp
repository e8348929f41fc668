// How a worker looks after the browsers it runs, with real Chromium on loopback pages: a browser
// killed while the worker is idle or while a job runs is reaped and replaced, and the worker goes
// on serving; in the warm modes the worker's browser is replaced between jobs after the recycle
// count, never during one.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace glimpsor::pool::testing
