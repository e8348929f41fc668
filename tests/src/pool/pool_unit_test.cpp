// The pool's parts that need no browser: the probe table, the mark of its browsers, queueing into
// an open, full or closed pool and past the queue's and a client's limits, and workers whose
// browser cannot start (a stand-in executable): the jobs they are left, their refusals while none
// has a browser, and their retries.
#include <gtest/gtest.h>
#include <atomic>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "src/logger/logger.hpp"
#include "src/pool/mark.hpp"
#include "src/pool/pool.hpp"
#include "tests/src/pool/pool_support.hpp"
#include "tests/support/pages/fake_chromium.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/testing/eventually.hpp"

using namespace std::chrono_literals;
using core::Context;
namespace config = glimpsor::config;
namespace pool = glimpsor::pool;
namespace logger = glimpsor::logger;
namespace pages = glimpsor::support::pages;
using pool::testing::MemorySink;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

TEST(PoolProbe, FirstKeywordAnywhereInTheAddressPicksTheProbe) {
  const std::string graphs = "Quorvant.graphs.rendered || false;";
  const std::string dashboards = "Quorvant.dashboards.rendered || false;";
  const std::string worksheets = "Quorvant.worksheets.rendered || false;";
  struct Case {
    const char* url;
    std::string expression;
    std::string selector;
  };
  const Case cases[] = {
      {"https://app.example/graph/123", graphs, ".page-content"},
      {"https://app.example/view?type=graph", graphs, ".page-content"},  // only in the query
      {"https://app.example/dashboard/7#graph", graphs, ".page-content"},
      {"https://app.example/dashboard/7", dashboards, ".page-content"},
      {"https://app.example/worksheet/dashboard", dashboards, ".page-content"},
      {"https://app.example/worksheet/1", worksheets, ".page-content"},
      {"https://graphs.example/", graphs, ".page-content"},  // the host counts too
      {"https://app.example/Graph/1", "", "body"},           // case-sensitive
      {"https://example.com/", "", "body"},
      {"", "", "body"},
  };
  for (const auto& c : cases) {
    auto p = pool::ChooseProbe(c.url);
    EXPECT_EQ(p.expression, c.expression) << c.url;
    EXPECT_EQ(p.selector, c.selector) << c.url;
  }
}

const std::string kDefaultAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "HeadlessChrome/156.0.0.0 Safari/537.36";

TEST(SelfMark, OnlyThisProcesssMarkComesFromItsBrowsers) {
  const std::string& mark = pool::SelfMark();
  ASSERT_EQ(mark.size(), 32u);
  EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos) << mark;
  EXPECT_EQ(&pool::SelfMark(), &mark);
  const std::string marked = pool::MarkedUserAgent(kDefaultAgent);
  EXPECT_EQ(marked.rfind(kDefaultAgent + " ", 0), 0u) << marked;
  // Another process's mark: the same length and alphabet, another value.
  std::string other = mark;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string user_agent;
    bool own;
  };
  const Case cases[] = {
      {marked, true},
      {pool::MarkedUserAgent(""), true},
      {mark, true},
      {"curl/7.88.1 " + mark, true},  // wherever it is
      {kDefaultAgent, false},
      {"", false},
      {kDefaultAgent + " Glimpsor/" + other, false},
      {kDefaultAgent + " Glimpsor/" + mark.substr(0, 31), false},
      {kDefaultAgent + " Glimpsor/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pool::FromOwnBrowser(c.user_agent), c.own) << c.user_agent;
  }
}

class PoolWithoutBrowsers : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    log_ = std::make_shared<logger::Log>(logger::LvlDebug, sink_);
  }
  void TearDown() override { EXPECT_EQ(pages::CheckNoLeftovers(), ""); }

  config::Settings settings_;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<logger::Log> log_;
};

TEST_F(PoolWithoutBrowsers, EnqueueWaitsForRoomUntilCloseOrTheJobsContext) {
  settings_.workers = 0;  // nothing takes jobs
  auto p = pool::New(settings_, log_);
  for (std::size_t i = 0; i < pool::PoolChanLen; ++i) {
    ASSERT_TRUE(p->Enqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/")));
  }
  // Full: the requester waits until its own context ends ...
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  EXPECT_FALSE(p->Enqueue(pool::NewCapture(ctx, "http://127.0.0.1/")));
  cancel();
  // ... or until the pool is closed.
  auto waiting = std::async(std::launch::async, [&] {
    return p->Enqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/"));
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  p->Close();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // A closed pool refuses at once, whatever the job's context.
  EXPECT_FALSE(p->Enqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/")));
  EXPECT_FALSE(p->Enqueue(nullptr));
  EXPECT_TRUE(p->Wait(Context::Background()));
  EXPECT_TRUE(sink_->Find("INFO ", "starting worker").empty());
}

TEST_F(PoolWithoutBrowsers, TryEnqueueRefusesAtOnceAndAdmitWaitsInLineUntilClose) {
  settings_.workers = 0;  // nothing takes jobs
  auto job = [] { return pool::NewCapture(Context::Background(), "http://127.0.0.1/"); };
  {
    // With a queue limit, the request that finds N jobs waiting is refused.
    config::Settings limited = settings_;
    limited.queue_limit = 3;
    auto p = pool::New(limited, log_);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(p->TryEnqueue(job()), pool::Admission::Queued);
    EXPECT_EQ(p->TryEnqueue(job()), pool::Admission::QueueLimit);
    EXPECT_EQ(p->GetLoad().queued, 3u);
    EXPECT_EQ(p->GetLoad().limit, 3u);
  }
  {
    // With a client limit, a client that has N jobs waiting is refused, and only that client.
    config::Settings limited = settings_;
    limited.client_queue_limit = 2;
    auto p = pool::New(limited, log_);
    auto of = [](const char* client) {
      return pool::NewCapture(Context::Background(), pool::CaptureRequest{"http://127.0.0.1/", {}},
                              client);
    };
    for (const char* client : {"a", "a", "b", ""})
      ASSERT_EQ(p->TryEnqueue(of(client)), pool::Admission::Queued) << client;
    EXPECT_EQ(p->TryEnqueue(of("a")), pool::Admission::ClientLimit);
    EXPECT_EQ(p->TryEnqueue(of("b")), pool::Admission::Queued);
    EXPECT_EQ(p->TryEnqueue(of("")), pool::Admission::Queued);
    EXPECT_EQ(p->TryEnqueue(of("")), pool::Admission::ClientLimit);
    EXPECT_EQ(p->GetLoad().queued, 6u);
    EXPECT_EQ(p->GetLoad().clients, 3u);
    // Enqueue waits for the client's room like for the queue's: here until its context ends.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(
        p->Enqueue(pool::NewCapture(ctx, pool::CaptureRequest{"http://127.0.0.1/", {}}, "a")));
    cancel();
    EXPECT_TRUE(p->Enqueue(of("c")));
  }
  // Without one, the queue fills to its capacity and then reports Full, never waiting.
  auto p = pool::New(settings_, log_);
  for (std::size_t i = 0; i < pool::PoolChanLen; ++i)
    ASSERT_EQ(p->TryEnqueue(job()), pool::Admission::Queued);
  EXPECT_EQ(p->TryEnqueue(job()), pool::Admission::Full);
  // Admit lines 100 jobs up instead; those whose context ends leave the line, told Ended, and
  // the pool's close refuses every other one, each exactly once.
  std::mutex mu;
  std::map<int, std::vector<pool::Admission>> answers;
  std::vector<core::CancelFunc> cancels;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancels.push_back(std::move(cancel));
    p->Admit(pool::NewCapture(ctx, "http://127.0.0.1/"), [&mu, &answers, i](pool::Admission a) {
      std::lock_guard lock(mu);
      answers[i].push_back(a);
    });
  }
  auto answered = [&] {
    std::lock_guard lock(mu);
    return answers;
  };
  EXPECT_TRUE(answered().empty()) << "a full queue lines the jobs up";
  for (std::size_t i = 0; i < cancels.size(); i += 3)
    cancels[i]();
  p->Close();
  const auto got = answered();
  ASSERT_EQ(got.size(), 100u);
  for (const auto& [i, as] : got) {
    ASSERT_EQ(as.size(), 1u) << "job " << i;
    EXPECT_EQ(as[0], i % 3 == 0 ? pool::Admission::Ended : pool::Admission::Closed) << "job " << i;
  }
  for (auto& cancel : cancels)
    cancel();
  EXPECT_EQ(answered(), got);
  EXPECT_EQ(p->TryEnqueue(job()), pool::Admission::Closed);
}

TEST_F(PoolWithoutBrowsers, WorkersWhoseBrowserCannotStartRefuseJobsAndKeepTrying) {
  settings_.workers = 2;
  settings_.chromium_path = pages::FakeChromium(FAKE_CHROMIUM, "exit");
  auto p = pool::New(settings_, log_);
  // Both first launches fail: while no worker has a browser, nothing takes a job, and requesters
  // are refused at once instead of waiting.
  ASSERT_TRUE(glimpsor::testing::Eventually([&] { return p->GetLoad().no_worker; }, 120s));
  EXPECT_EQ(sink_->Find("INFO ", "starting worker").size(), 2u);
  auto failed = sink_->Find("ERROR", "unable to start chromium browser");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("chromium exited before announcing its DevTools endpoint: [fake] "
                           "cannot open display"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(p->GetLoad().live, 0u);
  EXPECT_EQ(p->TryEnqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/")),
            pool::Admission::NoWorker);
  EXPECT_FALSE(p->Enqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/")));
  // Neither stops: each tries again after its back-off, and goes on trying.
  ASSERT_TRUE(glimpsor::testing::Eventually(
      [&] { return sink_->Find("ERROR", "unable to restart chromium browser").size() >= 2; },
      120s));
  EXPECT_TRUE(sink_->Find("INFO ", "worker stopped").empty());
  EXPECT_TRUE(p->GetLoad().no_worker);
  p->Close();
  EXPECT_EQ(p->TryEnqueue(pool::NewCapture(Context::Background(), "http://127.0.0.1/")),
            pool::Admission::Closed);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  ASSERT_TRUE(p->Wait(ctx));  // the close ends the back-off
  cancel();
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 2u);
}

TEST_F(PoolWithoutBrowsers, JobsQueuedWhenTheLastWorkersLaunchFailsAreToldNoWorkerIsRunning) {
  // The stand-in never announces an endpoint: the worker's first launch fails at its time limit,
  // so the jobs are queued long before the worker is known to have no browser.
  settings_.workers = 1;
  settings_.chromium_path = pages::FakeChromium(FAKE_CHROMIUM, "silent");
  auto p = pool::New(settings_, log_);
  std::shared_ptr<pool::Capture> jobs[] = {
      pool::NewCapture(Context::Background(), "http://127.0.0.1/1"),
      pool::NewCapture(Context::Background(), "http://127.0.0.1/2"),
  };
  for (const auto& job : jobs)
    ASSERT_EQ(p->TryEnqueue(job), pool::Admission::Queued);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  for (const auto& job : jobs) {
    pool::testing::Delivery d = pool::testing::Await(*job, ctx);
    const glimpsor::errors::Error* e = d.Error();
    ASSERT_NE(e, nullptr) << job->Url() << ": " << d.Describe();
    EXPECT_EQ(e->code.name, "Unavailable");
    EXPECT_EQ(e->code.status, 503);
    EXPECT_EQ(e->msg, "no capture worker is running");
  }
  cancel();
  EXPECT_EQ(p->GetLoad().queued, 0u);
  EXPECT_TRUE(p->GetLoad().no_worker);
  auto failed = sink_->Find("ERROR", "unable to start chromium browser");
  ASSERT_EQ(failed.size(), 1u);
}

}  // namespace
