// Crashes leave nothing behind: a capture whose renderer crashes (the browser's own crash page), in
// each capture mode, fails alone, the next capture is served, and once the pool has stopped nothing
// of its browsers is left under the test's home or temporary directory: no crash report, no
// configuration or cache written there, no profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/src/pool/real_pool.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Every path below `dir`.
std::vector<std::string> Below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().string());
  }
  return out;
}

// Crash reports and dumps below the test's root, the browsers' own directories included.
std::vector<std::string> CrashReports() {
  std::vector<std::string> out;
  for (const auto& p : Below(pages::TestRoot())) {
    if (p.find("Crash Reports") != std::string::npos || p.ends_with(".dmp")) out.push_back(p);
  }
  return out;
}

TEST_P(RealPool, ACrashedRendererLeavesNoCrashReportAndNothingUnderHomeOrTemp) {
  Start(1);
  const std::string home = pages::TestRoot() + "/home";
  const std::string tmp = pages::TestRoot() + "/tmp";
  ASSERT_EQ(Below(home), std::vector<std::string>{});

  Delivery crashed = Capture("chrome://crash");
  ASSERT_EQ(crashed.Image(), nullptr) << crashed.Describe();
  ExpectImage(Capture(server_.Url("/plain")), "the capture after the crash");
  // Not even inside a browser that lives on (the warm modes' one) while the pool runs.
  EXPECT_EQ(CrashReports(), std::vector<std::string>{});
  StopPool();

  EXPECT_EQ(CrashReports(), std::vector<std::string>{});
  EXPECT_TRUE(Eventually([&] { return Below(home).empty() && Below(tmp).empty(); }))
      << ::testing::PrintToString(Below(home)) << ::testing::PrintToString(Below(tmp));
}

INSTANTIATE_TEST_SUITE_P(Modes, RealPool, kAllModes, ModeParamName);

}  // namespace
}  // namespace glimpsor::pool::testing
