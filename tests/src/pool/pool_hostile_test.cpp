// Pages that fight back (tests/support/pages/hostile.hpp), in each capture mode, one after the
// other on the same worker: dialogs, fifty windows opened while loading or from a timer, a script
// that never yields (while the job runs, or once the page is left), a page 200,000 px wide, one
// that never finishes loading, one that reloads itself for ever, downloads. Each is answered within
// the capture time limit, with a picture or the failure of the step it defeated; an ordinary
// capture right after it on the same worker succeeds, and nothing the page started outlives it: no
// window, no renderer, no browser, no file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/hostile.hpp"
#include "tests/support/pages/procs.hpp"

namespace glimpsor::pool::testing {
namespace {

namespace hostile = pages::hostile;

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// The capture time limit of these tests (a page that opens fifty windows needs seconds for them
// on a loaded machine), and how much later than it an answer may come.
constexpr auto kCaptureLimit = std::chrono::seconds(10);
constexpr auto kWindowsLimit = std::chrono::seconds(20);
constexpr auto kAnswerMargin = std::chrono::seconds(10);

constexpr const char* kNavigateFailed = "unable to navigate to url";
constexpr const char* kEvaluateFailed = "unable to evaluate rendering";
constexpr const char* kCaptureFailed = "unable to capture rendered image";

// Downloads, finished or not, anywhere below `dir`.
std::vector<std::string> Downloads(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(hostile::kFileName) != std::string::npos || name.ends_with(".crdownload")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// The renderer processes of the `idle` browsers the test process runs between jobs (the worker's,
// and in the browser mode the standby browser); nothing while it runs another number of browsers.
std::set<pid_t> IdleRenderers(std::size_t idle) {
  auto browsers = pages::BrowserChildren();
  if (browsers.size() != idle) return {};
  std::set<pid_t> out;
  for (pid_t b : browsers) {
    for (pid_t r : pages::Renderers(b))
      out.insert(r);
  }
  return out;
}

// How many renderers the `idle` browsers run once that number has held for a second (a page
// prepared for the next job starts one while an earlier one may still be ending).
std::size_t SettledRenderers(std::size_t idle) {
  std::size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  Eventually([&] {
    const std::size_t n = IdleRenderers(idle).size();
    const auto now = std::chrono::steady_clock::now();
    if (n == 0 || n != last) {
      last = n;
      since = now;
    }
    return n > 0 && now - since >= 1s;
  });
  return last;
}

class HostilePool : public RealPool {
 protected:
  // A job's one failure, whose message is one of `messages` and whose cause contains `cause`.
  static void ExpectFailureOf(const Delivery& d, const std::set<std::string>& messages,
                              const std::string& cause) {
    const errors::Error* e = d.Error();
    ASSERT_NE(e, nullptr) << d.Describe();
    EXPECT_EQ(e->code.status, 500);
    EXPECT_TRUE(messages.contains(e->msg)) << e->Text();
    ASSERT_NE(e->err, nullptr);
    EXPECT_NE(e->err->Text().find(cause), std::string::npos) << e->Text();
  }
};

TEST_P(HostilePool, EachIsAnsweredWithinTheLimitAndTheWorkerServesOn) {
  hostile::ServeHostile(server_);
  // Each case's time limit is its requester's: the job runs until the first of its requester's
  // deadline and the capture limit, which is the longest of them.
  settings_.chromium_timeout = kWindowsLimit;
  Start(1);
  EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "first job").width, 800u);
  // The worker's browser runs no more renderers after a page than it did before it (nor, in the
  // browser mode, does the standby browser: a fresh one after each job).
  const std::size_t renderers = SettledRenderers(IdleBrowsers());
  ASSERT_GT(renderers, 0u);

  auto image = [&](pages::PngSize want) {
    return [&, want](const Delivery& d) { EXPECT_EQ(ExpectImage(d, "hostile page"), want); };
  };
  // The windows are gone once the job has ended: no window asks for kWindowAlive any more.
  auto windows_closed = [&] {
    const std::size_t alive = server_.Hits(hostile::kWindowAlive);
    EXPECT_GT(alive, 0u) << "the windows never ran";
    // They asked twice a second while they were open.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server_.Hits(hostile::kWindowAlive), alive) << "a window outlived its job";
  };
  struct Case {
    const char* path;
    std::function<void(const Delivery&)> check;
    std::function<void()> after = nullptr;  // once the ordinary job after it was served, if set
    std::chrono::seconds limit = kCaptureLimit;
    // In the page mode, the page cannot be cleared after its job and is replaced (after a failed
    // job it is replaced without a try).
    bool replaced = false;
  };
  const Case cases[] = {
      // Every dialog is dismissed at once: confirm answered false, prompt null.
      {hostile::kDialogs, image({100, 50})},
      {hostile::kWindows, image({120, 80}), windows_closed, kWindowsLimit},
      {hostile::kWindowsLater, image({130, 80}), windows_closed, kWindowsLimit},
      // The page's thread never yields: whichever step meets that ends by the time limit.
      {hostile::kEndless,
       [&](const Delivery& d) {
         EXPECT_GT(server_.Hits(hostile::kSpinning), 0u) << "the page did not start its loop";
         ExpectFailureOf(d, {kNavigateFailed, kEvaluateFailed}, "context deadline exceeded");
       }},
      // Captured, but its thread never yields once it is left: in the page mode the clearing
      // fails and the page is replaced.
      {hostile::kEndlessWhenLeft, image({70, 40}), nullptr, kCaptureLimit, true},
      // Cut at the default capture width.
      {hostile::kWide, image({16384, hostile::kWideHeight})},
      // The page never loads.
      {hostile::kStalled,
       [&](const Delivery& d) {
         ExpectFailureOf(d, {kNavigateFailed}, "context deadline exceeded");
       }},
      // A picture of one of its loads, or the failure of the step a reload cut short.
      {hostile::kReloading,
       [&](const Delivery& d) {
         if (d.Image()) {
           EXPECT_EQ(pages::ReadPngSize(*d.Image()).width, 800u);
         } else {
           ExpectFailureOf(d, {kNavigateFailed, kCaptureFailed}, "");
         }
         // A capture cut short by the first reload ends after two loads.
         EXPECT_GE(server_.Hits(hostile::kReloading), 2u) << "the page did not reload itself";
       }},
      {hostile::kDownloading, image({90, 60})},
      // The address itself is a download: there is no page to capture.
      {hostile::kFile,
       [&](const Delivery& d) { ExpectFailureOf(d, {kNavigateFailed}, "net::ERR_ABORTED"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t replacements = sink_->Find("WARN ", "unable to clear the page").size();
    const auto t0 = std::chrono::steady_clock::now();
    auto [limited, cancel] = core::Context::WithTimeout(core::Context::Background(), c.limit);
    Delivery d = Capture(server_.Url(c.path), limited);
    cancel();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, c.limit + kAnswerMargin)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    c.check(d);
    EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "the job after it").width, 800u);
    EXPECT_EQ(sink_->Find("WARN ", "unable to clear the page").size() - replacements,
              mode_ == config::CaptureMode::Page && c.replaced ? 1u : 0u);
    if (c.after) c.after();
    // In the warm modes a renderer that never yields, or that a page's windows kept, is gone by
    // now; in the browser mode, the job's whole browser.
    std::set<pid_t> now;
    EXPECT_TRUE(Eventually(
        [&] {
          now = IdleRenderers(IdleBrowsers());
          return !now.empty() && now.size() <= renderers;
        },
        30s))
        << ::testing::PrintToString(now) << ", browsers "
        << ::testing::PrintToString(pages::BrowserChildren());
  }

  EXPECT_GE(server_.Hits(hostile::kFile), 2u) << "the pages did not start their downloads";
  EXPECT_EQ(Downloads(pages::TestRoot()), std::vector<std::string>{});
  EXPECT_EQ(Downloads(std::filesystem::current_path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, HostilePool, kAllModes, ModeParamName);

}  // namespace
}  // namespace glimpsor::pool::testing
