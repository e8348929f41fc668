// Launching browsers and cleaning up after them, with a stand-in executable (fake_chromium) whose
// behaviour each test picks (fake_chromium.hpp).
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
#include "tests/support/pages/fake_chromium.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/testing/env.hpp"

using namespace std::chrono_literals;
using core::Context;
using glimpsor::browser::Browser;
using glimpsor::browser::LaunchOptions;
namespace fs = std::filesystem;
namespace pages = glimpsor::support::pages;

namespace {

// Initialised before the fixture and tests further down are registered, so the check is in place
// before this file's first test can start a process. The constant exists to make the call run at
// load time.
const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Every test on this fixture carries a second assertion through TearDown: whatever the launch did,
// nothing of it may remain. That is why several tests below check only the error and leave the
// cleanup unmentioned.
class BrowserLaunch : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT has ended the test body early. The report is
  // compared as text, so a failure prints what was left.
  void TearDown() override { EXPECT_EQ(pages::CheckNoLeftovers(), ""); }
  // The mode may carry a file path after a colon, as in "args:" or "env:", which the test reads
  // back afterwards. The default of 20s lies far beyond the 300ms and 500ms of the context test,
  // so there the context ends first and not the announce limit.
  static LaunchOptions Fake(const std::string& mode, std::chrono::seconds announce = 20s) {
    LaunchOptions o;
    o.executable = pages::FakeChromium(FAKE_CHROMIUM, mode);
    o.announce_limit = announce;
    return o;
  }
  // A file that cannot be opened yields no lines rather than an error, so callers notice a missing
  // file only through what they expect to find in it.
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
  // Nothing listens on the announced endpoint, so the launch fails after the process started.
  auto b = Browser::Launch(Context::Background(), Fake("args:" + args_file));
  ASSERT_FALSE(b);
  EXPECT_NE(b.Reason().find("unable to connect to DevTools"), std::string::npos) << b.Reason();

  // The process gets the driver's switch list, each once, then the profile, the sandbox switch
  // (as root), the debugging port and the start page.
  const std::vector<std::string>& defaults = glimpsor::browser::DefaultSwitches();
  // The first n arguments are compared as a set and the rest by position, so n is also the index
  // of the profile argument.
  const std::size_t n = defaults.size();
  auto args = ReadLines(args_file);
  // Three arguments follow the defaults, or four as root: 20 defaults would make 23 or 24. It has
  // to be an ASSERT, since the code below indexes up to the last argument.
  ASSERT_EQ(args.size(), n + 3u + (::geteuid() == 0 ? 1u : 0u));
  std::vector<std::string> switches(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::string> expected = defaults;
  // Sorting both sides leaves the order of the defaults open; a missing, extra or repeated switch
  // still makes the vectors differ.
  std::sort(switches.begin(), switches.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(switches, expected);
  // In the sorted list equal switches are neighbours, so finding no adjacent pair proves that the
  // defaults name each switch once.
  EXPECT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());

  std::size_t i = n;
  const std::string profile_prefix = "--user-data-dir=" + pages::TestRoot() + "/tmp/";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(args[i].rfind(profile_prefix, 0), 0u) << args[i];
  EXPECT_EQ(args[i].substr(args[i].size() - 8), "/profile") << args[i];
  ++i;
  // The same condition as in the count above; i advances only when the switch is present, so the
  // later positions hold for root and other users alike.
  if (::geteuid() == 0) {
    EXPECT_EQ(args[i++], "--no-sandbox");
  }
  EXPECT_EQ(args[i++], "--remote-debugging-port=0");
  EXPECT_EQ(args[i++], "about:blank");
  // The profile directory was fresh and is gone again.
  EXPECT_FALSE(fs::exists(args[n].substr(std::string("--user-data-dir=").size())));
}

TEST_F(BrowserLaunch, TheBrowserSeesOnlyTheAllowListedEnvironment) {
  std::string env_file = pages::TestRoot() + "/env";
  const char* path = std::getenv("PATH");
  // Must be set before the launch, because the child's environment is drawn from this process.
  // LANGUAGE and PATHS begin with the allowed names LANG and PATH, so matching by prefix would let
  // them through.
  glimpsor::testing::ScopedEnv env{
      {"GLIMPSOR_RILL_PASS", "rill-secret"},
      {"GLIMPSOR_STATS_SUBMISSION_URL", "http://127.0.0.1:1/?token=t0k"},
      {"LANGUAGE", "fr"},
      {"PATHS", "/elsewhere"},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"TZ", "UTC"},
      {"FONTCONFIG_PATH", "/etc/fonts"}};
  // The launch is expected to fail; what counts is the environment the process wrote to the file
  // before that.
  ASSERT_FALSE(Browser::Launch(Context::Background(), Fake("env:" + env_file)));
  auto lines = ReadLines(env_file);
  // The "=" belongs to the match, so asking for PATH does not find "PATHS=/elsewhere". A variable
  // set to nothing gives an empty string, which stays distinct from "(unset)".
  auto value = [&](const std::string& name) -> std::string {
    for (const auto& l : lines) {
      if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
    }
    return "(unset)";
  };
  EXPECT_EQ(value("PATH"), path != nullptr ? path : "(unset)");
  EXPECT_EQ(value("LANG"), "C.UTF-8");
  EXPECT_EQ(value("LC_ALL"), "C.UTF-8");
  EXPECT_EQ(value("TZ"), "UTC");
  EXPECT_EQ(value("FONTCONFIG_PATH"), "/etc/fonts");
  // The launcher's own TMPDIR and home (inside the browser's directory, removed with it) replace
  // the service's.
  const std::string tmpdir = value("TMPDIR");
  EXPECT_EQ(tmpdir.rfind(pages::TestRoot() + "/tmp/" + glimpsor::browser::kProfilePrefix, 0), 0u)
      << tmpdir;
  ASSERT_TRUE(tmpdir.ends_with("/tmp")) << tmpdir;
  // Cuts the four characters of "/tmp" that the ASSERT above has confirmed, leaving the browser's
  // own directory, under which the other four must lie.
  const std::string own = tmpdir.substr(0, tmpdir.size() - 4);
  const std::pair<const char*, const char*> confined[] = {{"HOME", "/home"},
                                                          {"XDG_CONFIG_HOME", "/config"},
                                                          {"XDG_CACHE_HOME", "/cache"},
                                                          {"XDG_DATA_HOME", "/data"}};
  for (const auto& [name, under] : confined) {
    EXPECT_EQ(value(name), own + under) << name;
  }
  // Where the crash handler would keep its reports there is a file, not a directory: the whole
  // directory is gone with the browser anyway.
  EXPECT_FALSE(fs::exists(own));
  for (const char* hidden :
       {"GLIMPSOR_RILL_PASS", "GLIMPSOR_STATS_SUBMISSION_URL", "LANGUAGE", "PATHS"}) {
    EXPECT_EQ(value(hidden), "(unset)") << hidden;
  }
  // Looks through whole lines, so a secret handed on under another variable's name would be caught
  // too.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("t0k"), std::string::npos) << l;
  }
}

TEST(Inheritable, OnlyTheAllowListedNames) {
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG", "TZ", "LC_ALL", "LC_CTYPE",
                           "FONTCONFIG_PATH", "FONTCONFIG_FILE"}) {
    EXPECT_TRUE(glimpsor::browser::Inheritable(name)) << name;
  }
  // Near misses: a bare prefix such as "LC_" with nothing after it, another case, and longer or
  // shorter forms of allowed names.
  for (const char* name :
       {"", "LC_", "FONTCONFIG_", "LC", "PATHS", "path", "LANGUAGE", "HOME_", "TZDIR", "LD_PRELOAD",
        "LD_LIBRARY_PATH", "GLIMPSOR_RILL_PASS", "http_proxy", "HTTPS_PROXY", "SSLKEYLOGFILE"}) {
    EXPECT_FALSE(glimpsor::browser::Inheritable(name)) << name;
  }
}

TEST_F(BrowserLaunch, NoAnnounceWithinTheLimitFailsAndKillsTheWholeGroup) {
  auto b = Browser::Launch(Context::Background(), Fake("silent", 2s));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(), "websocket url timeout reached");
  // TearDown checks that the fake, the child it forked and the profile (with the file the fake
  // wrote into it) are gone.
}

TEST_F(BrowserLaunch, ExitBeforeAnnounceFailsWithTheBrowsersOwnWords) {
  auto b = Browser::Launch(Context::Background(), Fake("exit"));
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
  // Replaces the missing file with one that is found but cannot be run; only the start of the
  // message is fixed here.
  o.executable = "/etc/passwd";  // exists, not executable
  b = Browser::Launch(Context::Background(), o);
  ASSERT_FALSE(b);
  EXPECT_NE(b.Reason().find("unable to start /etc/passwd"), std::string::npos);
}

TEST_F(BrowserLaunch, ContextEndDuringLaunchAbortsIt) {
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
    auto b = Browser::Launch(ctx, Fake("silent"));
    // Joined before the ASSERT, which returns on failure: destroying a thread that is still
    // joinable would terminate the whole test program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.Reason(), cancel ? "context canceled" : "context deadline exceeded");
    stop();
  }
  // An already ended context starts nothing.
  auto [done, stop] = Context::WithCancel(Context::Background());
  stop();
  auto b = Browser::Launch(done, Fake("silent"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.Reason(), "context canceled");
}

TEST_F(BrowserLaunch, ExecutableSearchOrder) {
  std::string dir = pages::TestRoot() + "/bin";
  fs::create_directories(dir);
  auto add = [&](const std::string& name, bool executable) {
    std::ofstream(dir + "/" + name) << "#!/bin/false\n";
    ::chmod((dir + "/" + name).c_str(), executable ? 0755 : 0644);
  };
  using glimpsor::browser::FindExecutable;
  // Only names in the search path count; relative and empty entries are ignored.
  const std::string search = "relative::" + dir;
  // Both names lie in the same directory, so the winner is decided by the rank of the name. Each
  // later step adds a name of higher rank and expects it to take over.
  add("google-chrome-beta", true);
  add("chrome", true);
  EXPECT_EQ(FindExecutable(search), dir + "/google-chrome-beta");
  add("chromium-browser", false);  // not executable: skipped
  EXPECT_EQ(FindExecutable(search), dir + "/google-chrome-beta");
  add("chromium", true);
  EXPECT_EQ(FindExecutable(search), dir + "/chromium");
  add("headless_shell", true);
  EXPECT_EQ(FindExecutable(search), dir + "/headless_shell");
  // With nothing found the bare name comes back. The check is skipped where that browser is
  // installed at the usual place, since the answer could then differ.
  if (!fs::exists("/usr/bin/google-chrome")) {
    EXPECT_EQ(FindExecutable(pages::TestRoot() + "/empty"), "google-chrome");
  }
  fs::remove_all(dir);
}

}  // namespace
