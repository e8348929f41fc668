// The capture pool with real Chromium, on pages the test serves on loopback.
#include <gtest/gtest.h>
#include <unistd.h>
#include <iostream>

#include <filesystem>
#include <future>
#include <thread>

#include "src/logger/logger.hpp"
#include "src/pool/pool.hpp"
#include "tests/src/pool/pool_support.hpp"
#include "tests/support/pages/fake_chromium.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/png.hpp"

using namespace std::chrono_literals;
using core::Context;
namespace pool = glimpsor::pool;
namespace errors = glimpsor::errors;
namespace logger = glimpsor::logger;
namespace pages = glimpsor::support::pages;
using pages::PngSize;
using pool::testing::Await;
using pool::testing::Delivery;
using pool::testing::Env;
using pool::testing::MemorySink;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Generous limits: launches take seconds on a loaded machine. Tests that end by a time limit use
// kShortLimit, long enough for launch and load to finish first.
constexpr auto kLimit = 180s;
const std::string kShortLimit = "25s";

// A page of the web application: a ".page-content" element of the given size and the application
// object `app` ("graphs", "dashboards", "worksheets", or "" for none) whose flag `script` sets.
std::string AppPage(const std::string& app, int w, int h, const std::string& script,
                    bool content = true) {
  std::string html = "<html><body style='margin:0'><h1>app</h1>";
  if (content) {
    html += "<div class='page-content' style='width:" + std::to_string(w) +
            "px;height:" + std::to_string(h) + "px;background:#3a6'>content</div>";
  }
  html += "<script>";
  if (!app.empty()) html += "window.Quorvant = {" + app + ": {rendered: false}};";
  html += script + "</script></body></html>";
  return html;
}

// Sets the flag once `/gate` answers 200 (the test decides when).
const std::string kGated =
    "(function poll(){fetch('/gate',{cache:'no-store'}).then("
    "r=>{if(r.ok){Quorvant.graphs.rendered=true}else{setTimeout(poll,100)}},"
    "()=>setTimeout(poll,100))})();";

class RealPool : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    log_ = std::make_shared<logger::Log>(logger::LvlDebug, sink_);
    env_.Set("GLIMPSOR_CHROMIUM_WIDTH", "800");
    env_.Set("GLIMPSOR_CHROMIUM_HEIGHT", "600");
    env_.Set("GLIMPSOR_CHROMIUM_TIMEOUT", "180s");
    env_.Set("GLIMPSOR_WORKERS", "1");
    server_.SetHtml("/plain", "<html><body><p>plain page</p></body></html>");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : sink_->Lines())
        std::cerr << l << "\n";
    }
    if (pool_) {
      pool_->Close();
      pool_.reset();  // waits for the workers
    }
    EXPECT_EQ(pages::CheckNoLeftovers(), "");
  }

  void Start(int workers) {
    env_.Set("GLIMPSOR_WORKERS", std::to_string(workers));
    pool_ = pool::New(log_);
  }

  // Queues a capture of `path` on the page server and waits for its delivery.
  Delivery Capture(const std::string& url, Context ctx = Context::Background()) {
    auto job = pool::NewCapture(ctx, url);
    auto errs = job->Errors();
    auto res = job->Results();
    auto [wait, cancel] = Context::WithTimeout(Context::Background(), kLimit);
    EXPECT_TRUE(pool_->Get(job));
    Delivery d = Await(errs, res, wait);
    cancel();
    EXPECT_TRUE(d.closed) << url;
    return d;
  }

  // Checks that the delivery is exactly one Server/500 error `message` whose cause contains
  // `cause`, and that it was logged with the url.
  void ExpectFailure(const Delivery& d, const std::string& url, const std::string& message,
                     const std::string& cause) {
    const errors::Error* e = d.OnlyError();
    ASSERT_NE(e, nullptr) << url << ": " << d.errors.size() << " errors, " << d.images.size()
                          << " images";
    EXPECT_EQ(e->code.name, "Server");
    EXPECT_EQ(e->code.status, 500);
    EXPECT_EQ(e->msg, message);
    ASSERT_NE(e->err, nullptr);
    EXPECT_NE(e->err->Text().find(cause), std::string::npos) << e->err->Text();
    EXPECT_NE(e->Text().find("\"error\":{\"message\":"), std::string::npos) << e->Text();
    bool logged = false;
    for (const auto& line : sink_->Find("ERROR", message)) {
      logged = logged || line.find("{\"url\":\"" + url + "\"}") != std::string::npos;
    }
    EXPECT_TRUE(logged) << url << "\n" << ::testing::PrintToString(sink_->Find("ERROR", message));
  }

  Env env_;
  pages::PageServer server_;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<pool::Pool> pool_;
};

TEST_F(RealPool, CapturesPlainAndProbedPages) {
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
    const std::string* png = d.OnlyImage();
    ASSERT_NE(png, nullptr) << cases[i].path << ": "
                            << (d.errors.empty() ? "no delivery" : d.errors[0]->Text());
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

TEST_F(RealPool, ProbeFailures) {
  // The page's script never defines Quorvant: the first evaluation throws.
  server_.SetHtml("/app/graph/missing", AppPage("", 300, 200, ""));
  // The flag never turns true: polled until the time limit.
  server_.SetHtml("/app/graph/never", AppPage("graphs", 300, 200, ""));
  // Rendered, but the content element does not exist: the screenshot waits for it until the limit.
  server_.SetHtml("/app/graph/nocontent",
                  AppPage("graphs", 0, 0, "Quorvant.graphs.rendered=true", false));
  env_.Set("GLIMPSOR_CHROMIUM_TIMEOUT", kShortLimit);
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

TEST_F(RealPool, NavigationFailures) {
  std::string dead_url;
  {
    pages::PageServer gone;
    dead_url = gone.Url("/graph");
  }
  pages::Page hang;
  hang.mode = pages::Page::Mode::Hang;
  server_.Set("/hang", hang);
  env_.Set("GLIMPSOR_CHROMIUM_TIMEOUT", kShortLimit);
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

TEST_F(RealPool, JobBrowserThatCannotStartFailsTheJob) {
  // The job's browser is found on PATH: there, "chromium" is the stand-in, which exits at once.
  // The worker's own browser is the real one.
  std::string bin = pages::TestRoot() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::rename(pages::FakeChromium(FAKE_CHROMIUM, "exit"), bin + "/chromium");
  env_.Set("PATH", bin);
  env_.Set("GLIMPSOR_CHROMIUM_PATH", "/usr/lib/chromium/chromium");
  Start(1);
  ExpectFailure(Capture(server_.Url("/plain")), server_.Url("/plain"), "unable to navigate to url",
                "chromium exited before announcing its DevTools endpoint: [fake] cannot open "
                "display");
  pool_->Close();
  pool_.reset();
  std::filesystem::remove_all(bin);
}

TEST_F(RealPool, TwoWorkersThreeJobs) {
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
    ASSERT_NE(d.OnlyImage(), nullptr);
    EXPECT_EQ(pages::ReadPngSize(*d.OnlyImage()), (PngSize{200, 100}));
  }
  EXPECT_EQ(server_.Hits("/gated/graph"), 3u);
}

TEST_F(RealPool, CloseLetsTheRunningJobDeliverThenStopsTheWorker) {
  server_.SetHtml("/gated/graph", AppPage("graphs", 200, 100, kGated));
  Start(1);
  auto job = std::async(std::launch::async, [&] { return Capture(server_.Url("/gated/graph")); });
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (server_.Hits("/gate") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(server_.Hits("/gate"), 0u);
  pool_->Close();  // returns at once
  EXPECT_FALSE(pool_->Get(pool::NewCapture(Context::Background(), server_.Url("/plain"))));
  EXPECT_TRUE(sink_->Find("INFO ", "worker stopped").empty());  // busy with the job
  server_.SetHtml("/gate", "open");
  Delivery d = job.get();
  ASSERT_NE(d.OnlyImage(), nullptr);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  EXPECT_TRUE(pool_->Wait(ctx));
  cancel();
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 1u);
  EXPECT_EQ(server_.Hits("/plain"), 0u);
}

TEST_F(RealPool, AWorkerWhoseBrowserCannotStartLeavesTheOthersServing) {
  env_.Set("GLIMPSOR_CHROMIUM_PATH",
           pages::FakeChromium(FAKE_CHROMIUM, "fail-once:" + pages::TestRoot() + "/failed-once"));
  Start(2);
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (sink_->Find("INFO ", "worker stopped").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  auto failed = sink_->Find("ERROR", "unable to start chromium browser");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("failing this start on purpose"), std::string::npos) << failed[0];
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 1u);
  // The other worker serves jobs, one after the other.
  for (int i = 0; i < 2; ++i) {
    Delivery d = Capture(server_.Url("/plain"));
    ASSERT_NE(d.OnlyImage(), nullptr);
  }
  pool_->Close();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLimit);
  EXPECT_TRUE(pool_->Wait(ctx));
  cancel();
  EXPECT_EQ(sink_->Find("INFO ", "starting worker").size(), 2u);
  EXPECT_EQ(sink_->Find("INFO ", "worker stopped").size(), 2u);
}

}  // namespace
