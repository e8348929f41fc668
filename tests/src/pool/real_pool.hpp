// The fixture of the pool tests that drive real Chromium on pages served on loopback: a pool of a
// given capture mode with a log kept in memory and an observer that records what the pool reports,
// a page server, a requester that waits for a job's result, and, after every test, a check that no
// browser process, zombie or profile directory is left. `CaptureModes` parameterises a test over
// the three modes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/pool.hpp"
#include "tests/src/pool/pool_support.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/png.hpp"
#include "tests/support/pages/procs.hpp"
#include "tests/support/testing/eventually.hpp"

namespace glimpsor::config {
// How tests print a capture mode (found by argument-dependent lookup).
inline void PrintTo(CaptureMode m, std::ostream* os) {
  *os << (m == CaptureMode::Context ? "context" : m == CaptureMode::Page ? "page" : "browser");
}
}  // namespace glimpsor::config

namespace glimpsor::pool::testing {

namespace pages = glimpsor::support::pages;
using namespace std::chrono_literals;

// Generous limits: launches take seconds on a loaded machine. Tests that end by a time limit use
// kShortLimit, long enough for launch and load to finish first.
inline constexpr auto kLimit = std::chrono::seconds(180);
inline constexpr std::chrono::seconds kShortLimit{25};

// A page of the web application: a ".page-content" element of the given size and the application
// object `app` ("graphs", "dashboards", "worksheets", or "" for none) whose flag `script` sets.
inline std::string AppPage(const std::string& app, int w, int h, const std::string& script,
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

// Sets the graphs flag once `/gate` answers 200 (the test decides when).
inline const std::string kGated =
    "(function poll(){fetch('/gate',{cache:'no-store'}).then("
    "r=>{if(r.ok){Quorvant.graphs.rendered=true}else{setTimeout(poll,100)}},"
    "()=>setTimeout(poll,100))})();";

// The shared Eventually with the pool tests' limit unless one is given.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kLimit) {
  return glimpsor::testing::Eventually(pred, limit);
}

inline std::string ModeName(config::CaptureMode m) {
  return ::testing::PrintToString(m);
}

// What a pool told its observer: the most browsers it reported running, the figures it reported
// last, and the duration of each capture phase, in order.
class RecordingObserver : public Observer {
 public:
  void LoadChanged(const Load& load) override {
    std::lock_guard lock(mu_);
    most_browsers_ = std::max(most_browsers_, load.browsers);
    last_ = load;
  }
  void Phase(std::string_view phase, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    phases_[std::string(phase)].push_back(d);
  }

  std::size_t MostBrowsers() {
    std::lock_guard lock(mu_);
    return most_browsers_;
  }
  Load Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::vector<std::chrono::nanoseconds> Phases(const std::string& phase) {
    std::lock_guard lock(mu_);
    return phases_[phase];
  }

 private:
  std::mutex mu_;
  std::size_t most_browsers_ = 0;
  Load last_;
  std::map<std::string, std::vector<std::chrono::nanoseconds>> phases_;
};

class RealPoolBase : public ::testing::Test {
 protected:
  explicit RealPoolBase(config::CaptureMode mode = config::CaptureMode::Browser) : mode_(mode) {}

  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    log_ = std::make_shared<logger::Log>(logger::LvlDebug, sink_);
    settings_.capture_mode = mode_;
    settings_.chromium_width = 800;
    settings_.chromium_height = 600;
    settings_.chromium_timeout = std::chrono::seconds(180);
    settings_.workers = 1;
    server_.SetHtml("/plain", "<html><body><p>plain page</p></body></html>");
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("POOL_TEST_LOG")) {
      for (const auto& l : sink_->Lines())
        std::cerr << l << "\n";
    }
    StopPool();
    EXPECT_EQ(pages::CheckNoLeftovers(), "");
  }

  void Start(int workers) {
    settings_.workers = static_cast<std::uint64_t>(workers);
    observer_ = std::make_shared<RecordingObserver>();
    pool_ = pool::New(settings_, log_, observer_);
  }

  // The browsers the pool runs while no job does: one per worker, and in the browser mode the
  // standby browsers (at most one per worker).
  std::size_t IdleBrowsers() const {
    std::size_t n = settings_.workers;
    if (mode_ == config::CaptureMode::Browser) n += std::min(settings_.chromium_standby, n);
    return n;
  }

  // Waits until no job runs (the last one has ended its browser), the pool reports `n` browsers up
  // and the test process runs exactly as many (none still starting); returns their pids, or what
  // runs at the limit.
  std::vector<pid_t> BrowsersUp(std::size_t n) {
    std::vector<pid_t> now;
    Eventually([&] {
      const Load load = pool_->GetLoad();
      now = pages::BrowserChildren();
      return load.busy == 0 && load.browsers == n && now.size() == n;
    });
    return now;
  }

  // Closes the pool and waits for its workers.
  void StopPool() {
    if (!pool_) return;
    pool_->Close();
    pool_.reset();
  }

  // Queues a capture of `url` and waits for its result.
  Delivery Capture(const std::string& url, core::Context ctx = core::Context::Background()) {
    return Capture(CaptureRequest{url, {}}, std::move(ctx));
  }
  Delivery Capture(CaptureRequest request, core::Context ctx = core::Context::Background()) {
    const std::string url = request.url;
    auto job = pool::NewCapture(ctx, std::move(request));
    auto [wait, cancel] = core::Context::WithTimeout(core::Context::Background(), kLimit);
    EXPECT_TRUE(pool_->Enqueue(job));
    Delivery d = Await(*job, wait);
    cancel();
    EXPECT_TRUE(d.Delivered()) << url;
    return d;
  }
  std::future<Delivery> CaptureAsync(const std::string& url) {
    return std::async(std::launch::async, [this, url] { return Capture(url); });
  }

  // Checks that the delivery is an image and returns its size (0x0 otherwise).
  pages::PngSize ExpectImage(const Delivery& d, const std::string& what) {
    const std::string* png = d.Image();
    EXPECT_NE(png, nullptr) << what << ": " << d.Describe();
    return png ? pages::ReadPngSize(*png) : pages::PngSize{};
  }

  // Checks that the delivery is a Server/500 error `message` whose cause contains `cause`, and
  // that it was logged with the url.
  void ExpectFailure(const Delivery& d, const std::string& url, const std::string& message,
                     const std::string& cause) {
    const errors::Error* e = d.Error();
    ASSERT_NE(e, nullptr) << url << ": " << d.Describe();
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

  const config::CaptureMode mode_;
  config::Settings settings_;
  pages::PageServer server_;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<RecordingObserver> observer_;
  std::shared_ptr<pool::Pool> pool_;
};

// A fixture parameterised by the capture mode.
class RealPool : public RealPoolBase, public ::testing::WithParamInterface<config::CaptureMode> {
 protected:
  RealPool() : RealPoolBase(GetParam()) {}
};

inline std::string ModeParamName(const ::testing::TestParamInfo<config::CaptureMode>& info) {
  return ModeName(info.param);
}

inline const auto kAllModes = ::testing::Values(
    config::CaptureMode::Browser, config::CaptureMode::Context, config::CaptureMode::Page);
inline const auto kWarmModes =
    ::testing::Values(config::CaptureMode::Context, config::CaptureMode::Page);

}  // namespace glimpsor::pool::testing
