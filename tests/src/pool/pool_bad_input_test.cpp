// Pages that misbehave, in each capture mode, one after the other on the same worker: a page whose
// renderer crashes, one that opens windows, one that downloads a file, one 100,000 px tall and one
// that never sets its flag. Each job ends as it should within its time limit, a plain job right
// after it is served, and nothing the page started outlives its job. (A page cannot end its own
// browser: it has no way to reach the process; the tests of a killed browser do that from outside.)
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/procs.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// A graph page that polls `path` every 50 ms and never sets its flag.
std::string Polling(const std::string& path) {
  return AppPage("graphs", 100, 100,
                 "setInterval(()=>fetch('" + path + "',{cache:'no-store'}).catch(()=>{}),50);");
}

// A graph page that opens `n` windows, each polling /popup-alive, and sets its flag once all of
// them have reported. A window reports after its first poll reached the server, so the page is
// captured only once the polling was seen.
std::string Opener(int n) {
  return AppPage("graphs", 120, 80,
                 "let open=0;addEventListener('message',()=>{if(++open==" + std::to_string(n) +
                     ")Quorvant.graphs.rendered=true});"
                     "for(let i=0;i<" +
                     std::to_string(n) + ";i++)window.open('/popup?'+i);");
}

// Each window reports to its opener once it has polled a first time, so the windows have been
// seen running however fast the capture ends.
const std::string kPopup =
    "<html><body>popup<script>"
    "const poll=()=>fetch('/popup-alive',{cache:'no-store'}).catch(()=>{});"
    "poll().then(()=>opener.postMessage('up','*'));setInterval(poll,100);"
    "</script></body></html>";

constexpr const char* kDownloadName = "glimpsor-download.bin";

// Files named `name` anywhere below the test's root (its HOME and TMPDIR, profiles included).
std::vector<std::string> FilesNamed(const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           pages::TestRoot(), std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(name) != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Kills the renderer processes of every browser this process runs, as a crash of the page would
// end them; how many were killed.
int KillRenderers() {
  int killed = 0;
  for (pid_t b : pages::BrowserChildren()) {
    for (pid_t r : pages::Renderers(b))
      killed += ::kill(r, SIGKILL) == 0 ? 1 : 0;
  }
  return killed;
}

TEST_P(RealPool, MisbehavingPagesEndTheirJobAndLeaveTheWorkerServing) {
  settings_.chromium_timeout = std::chrono::seconds(20);
  server_.SetHtml("/crash/graph", Polling("/crash-poll"));
  server_.SetHtml("/popups/graph", Opener(8));
  server_.SetHtml("/popup", kPopup);
  // Once loaded, the page clicks a link to an attachment, and reports a second later.
  server_.SetHtml("/download/graph",
                  AppPage("graphs", 90, 60,
                          "addEventListener('load',()=>{const a=document.createElement('a');"
                          "a.href='/file';document.body.appendChild(a);a.click();"
                          "setTimeout(()=>{Quorvant.graphs.rendered=true},1000)});"));
  pages::Page file;
  file.content_type = "application/octet-stream";
  file.body = std::string(64 * 1024, 'x');
  file.headers = {
      {"Content-Disposition", std::string("attachment; filename=\"") + kDownloadName + "\""}};
  server_.Set("/file", file);
  server_.SetHtml("/tall",
                  "<html><body style='margin:0'><div style='height:100000px;"
                  "background:linear-gradient(#f00,#00f)'></div></body></html>");
  server_.SetHtml("/never/graph", AppPage("graphs", 100, 100, ""));
  Start(1);

  struct Case {
    std::string path;
    std::function<void(const Delivery&, const std::string& url)> check;
    std::function<void()> during;  // runs while the job runs, if set
  };
  const Case cases[] = {
      {"/crash/graph",
       [&](const Delivery& d, const std::string& url) {
         // Reported by the browser at once, not found out by the time limit.
         ExpectFailure(d, url, "unable to evaluate rendering", "target crashed");
       },
       [&] {
         // A few polls: the job is past loading and waits for the flag.
         ASSERT_TRUE(Eventually([&] { return server_.Hits("/crash-poll") > 3; }));
         ASSERT_GT(KillRenderers(), 0);
       }},
      {"/popups/graph",
       [&](const Delivery& d, const std::string&) {
         EXPECT_EQ(ExpectImage(d, "popups"), (pages::PngSize{120, 80}));
       },
       nullptr},
      {"/download/graph",
       [&](const Delivery& d, const std::string&) {
         EXPECT_EQ(ExpectImage(d, "download"), (pages::PngSize{90, 60}));
         EXPECT_GE(server_.Hits("/file"), 1u) << "the page did not start its download";
       },
       nullptr},
      {"/tall",
       [&](const Delivery& d, const std::string&) {
         // Cut at the default capture height.
         EXPECT_EQ(ExpectImage(d, "tall"), (pages::PngSize{800, 65000}));
       },
       nullptr},
      {"/never/graph",
       [&](const Delivery& d, const std::string& url) {
         ExpectFailure(d, url, "unable to evaluate rendering", "context deadline exceeded");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server_.Url(c.path);
    auto job = CaptureAsync(url);
    if (c.during) c.during();
    c.check(job.get(), url);
    EXPECT_EQ(ExpectImage(Capture(server_.Url("/plain")), "plain job after " + c.path).width, 800u);
  }

  // Nothing the pages started runs on: the windows stopped polling, no download was kept, and the
  // worker runs its one browser (no job browser in the browser mode: only the worker's own and the
  // standby browser).
  const std::size_t alive = server_.Hits("/popup-alive");
  EXPECT_GT(alive, 0u);
  std::this_thread::sleep_for(1s);  // the windows polled ten times a second while they ran
  EXPECT_EQ(server_.Hits("/popup-alive"), alive);
  EXPECT_EQ(FilesNamed(kDownloadName), std::vector<std::string>{});
  EXPECT_TRUE(Eventually([&] { return pages::BrowserChildren().size() == IdleBrowsers(); }))
      << ::testing::PrintToString(pages::BrowserChildren());
}

INSTANTIATE_TEST_SUITE_P(Modes, RealPool, kAllModes, ModeParamName);

}  // namespace
}  // namespace glimpsor::pool::testing
