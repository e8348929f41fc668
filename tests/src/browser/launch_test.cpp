// Launching browsers and cleaning up after them, with a stand-in executable (fake_chromium) whose
// behaviour each test picks through FAKE_CHROMIUM_MODE.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/browser/browser.hpp"
#include "src/browser/internal/process.hpp"
#include "tests/support/pages/leftovers.hpp"

using namespace std::chrono_literals;
using core::Context;
using glimpsor::browser::Browser;
using glimpsor::browser::LaunchOptions;
namespace fs = std::filesystem;
namespace pages = glimpsor::support::pages;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

class BrowserLaunch : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("FAKE_CHROMIUM_MODE");
    EXPECT_EQ(pages::CheckNoLeftovers(), "");
  }
  static LaunchOptions Fake(std::chrono::seconds announce = 20s) {
    LaunchOptions o;
    o.executable = FAKE_CHROMIUM;
    o.announce_limit = announce;
    return o;
  }
  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }
};

TEST_F(BrowserLaunch, PassesExactlyTheSwitchesThenProfileSandboxPortAndStartPage) {
  std::string args_file = pages::TestRoot() + "/args";
  ::setenv("FAKE_CHROMIUM_MODE", ("args:" + args_file).c_str(), 1);
  // Nothing listens on the announced endpoint, so the launch fails after the process started.
  auto b = Browser::Launch(Context::Background(), Fake());
  ASSERT_FALSE(b);
  EXPECT_NE(b.Reason().find("unable to connect to DevTools"), std::string::npos) << b.Reason();

  auto args = ReadLines(args_file);
  ASSERT_EQ(args.size(), 27u + 3u + (::geteuid() == 0 ? 1u : 0u));
  std::vector<std::string> switches(args.begin(), args.begin() + 27);
  std::vector<std::string> expected = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--use-mock-keychain",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-features=site-per-process,TranslateUI,BlinkGenPropertyTrees",
      "--force-color-profile=srgb",
      "--password-store=basic"};
  std::sort(switches.begin(), switches.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(switches, expected);

  std::size_t i = 27;
  const std::string profile_prefix = "--user-data-dir=" + pages::TestRoot() + "/tmp/";
  EXPECT_EQ(args[i].rfind(profile_prefix, 0), 0u) << args[i];
  EXPECT_EQ(args[i].substr(args[i].size() - 8), "/profile") << args[i];
  ++i;
  if (::geteuid() == 0) {
    EXPECT_EQ(args[i++], "--no-sandbox");
  }
  EXPECT_EQ(args[i++], "--remote-debugging-port=0");
  EXPECT_EQ(args[i++], "about:blank");
  // The profile directory was fresh and is gone again.
  EXPECT_FALSE(fs::exists(args[27].substr(std::string("--user-data-dir=").size())));
}

TEST_F(BrowserLaunch, NoAnnounceWithinTheLimitFailsAndKillsTheWholeGroup) {
  ::setenv("FAKE_CHROMIUM_MODE", "silent", 1);
  auto b = Browser::Launch(Context::Background(), Fake(2s));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(), "websocket url timeout reached");
  // TearDown checks that the fake, the child it forked and the profile (with the file the fake
  // wrote into it) are gone.
}

TEST_F(BrowserLaunch, ExitBeforeAnnounceFailsWithTheBrowsersOwnWords) {
  ::setenv("FAKE_CHROMIUM_MODE", "exit", 1);
  auto b = Browser::Launch(Context::Background(), Fake());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(),
            "chromium exited before announcing its DevTools endpoint: [fake] cannot open display");
}

TEST_F(BrowserLaunch, MissingExecutableFails) {
  LaunchOptions o;
  o.executable = pages::TestRoot() + "/no-such-browser";
  auto b = Browser::Launch(Context::Background(), o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(), "unable to start " + o.executable + ": executable file not found");
  o.executable = "/etc/passwd";  // exists, not executable
  b = Browser::Launch(Context::Background(), o);
  ASSERT_FALSE(b);
  EXPECT_NE(b.Reason().find("unable to start /etc/passwd"), std::string::npos);
}

TEST_F(BrowserLaunch, ContextEndDuringLaunchAbortsIt) {
  ::setenv("FAKE_CHROMIUM_MODE", "silent", 1);
  for (bool cancel : {true, false}) {
    auto [ctx, stop] = cancel ? Context::WithCancel(Context::Background())
                              : Context::WithTimeout(Context::Background(), 500ms);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([stop = stop] {
        std::this_thread::sleep_for(300ms);
        stop();
      });
    }
    auto b = Browser::Launch(ctx, Fake());
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.Reason(), cancel ? "context canceled" : "context deadline exceeded");
    stop();
  }
  // An already ended context starts nothing.
  auto [done, stop] = Context::WithCancel(Context::Background());
  stop();
  auto b = Browser::Launch(done, Fake());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(), "context canceled");
}

TEST_F(BrowserLaunch, ExecutableSearchOrder) {
  std::string dir = pages::TestRoot() + "/bin";
  fs::create_directories(dir);
  const char* saved = std::getenv("PATH");
  std::string old_path = saved != nullptr ? saved : "";
  auto add = [&](const std::string& name, bool executable) {
    std::ofstream(dir + "/" + name) << "#!/bin/false\n";
    ::chmod((dir + "/" + name).c_str(), executable ? 0755 : 0644);
  };
  // Only names on PATH count; relative and empty entries are ignored.
  ::setenv("PATH", ("relative:" + dir).c_str(), 1);
  add("google-chrome-beta", true);
  add("chrome", true);
  EXPECT_EQ(glimpsor::browser::FindExecutable(), dir + "/google-chrome-beta");
  add("chromium-browser", false);  // not executable: skipped
  EXPECT_EQ(glimpsor::browser::FindExecutable(), dir + "/google-chrome-beta");
  add("chromium", true);
  EXPECT_EQ(glimpsor::browser::FindExecutable(), dir + "/chromium");
  add("headless_shell", true);
  EXPECT_EQ(glimpsor::browser::FindExecutable(), dir + "/headless_shell");
  ::setenv("PATH", (pages::TestRoot() + "/empty").c_str(), 1);
  if (!fs::exists("/usr/bin/google-chrome")) {
    EXPECT_EQ(glimpsor::browser::FindExecutable(), "google-chrome");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
