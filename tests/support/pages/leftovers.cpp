/*
 * Finds what launched browsers leave behind and turns it into a test failure. SetUp creates the
 * root and points TMPDIR and HOME below it, Leftovers scans the process table and the root's tmp
 * directory, and CheckNoLeftovers repeats that scan until it is empty or the limit passes.
 * TearDown runs the same check and then removes the root. Until SetUp has stored the root, a scan
 * can report children of this process and nothing else.
 */
#include "tests/support/pages/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/pages/procs.hpp"
#include "tests/support/testing/eventually.hpp"

namespace glimpsor::support::pages {

namespace fs = std::filesystem;

namespace {

std::string& Root() {
  static std::string root;
  return root;
}

// What is left now: processes whose command line mentions the root, children of this process,
// profile directories.
std::vector<std::string> Leftovers() {
  std::vector<std::string> out;
  const std::string& root = Root();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& p : Processes()) {
    if (p.pid == self) continue;
    const std::string name = std::to_string(p.pid);
    // Tested before the command line, so a child that also mentions the root is listed once. A
    // zombie has an empty command line and can be found by its parent alone.
    if (p.ppid == self) {
      out.push_back("child " + name + (p.state == 'Z' ? " (zombie)" : "") + ": " +
                    p.cmdline.substr(0, 160));
    } else if (!root.empty() && p.cmdline.find(root) != std::string::npos) {
      out.push_back("process " + name + ": " + p.cmdline.substr(0, 160));
    }
  }
  if (!root.empty()) {
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "tmp", ec)) {
      out.push_back("directory " + entry.path().string());
    }
  }
  return out;
}

class LeftoverCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "glimpsor-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here on tmpl holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      FAIL() << "cannot create the test root";
      return;
    }
    Root() = tmpl;
    fs::create_directories(tmpl + "/tmp");
    fs::create_directories(tmpl + "/home");
    ::setenv("TMPDIR", (tmpl + "/tmp").c_str(), 1);
    ::setenv("HOME", (tmpl + "/home").c_str(), 1);
  }

  void TearDown() override {
    std::string left = CheckNoLeftovers();
    EXPECT_EQ(left, "") << "browser leftovers after the test program";
    // When something is left the root stays on disk, with the paths named in the failure.
    if (left.empty() && !Root().empty()) {
      std::error_code ec;
      fs::remove_all(Root(), ec);
    }
  }
};

}  // namespace

bool InstallLeftoverCheck() {
  ::testing::AddGlobalTestEnvironment(new LeftoverCheck);
  return true;
}

std::string TestRoot() {
  return Root();
}

std::string CheckNoLeftovers(std::chrono::seconds limit) {
  std::vector<std::string> left;
  // Each poll overwrites `left`, so the text below describes the last scan.
  if (testing::Eventually([&] { return (left = Leftovers()).empty(); }, limit)) return "";
  std::string text;
  for (const auto& l : left)
    text += l + "\n";
  return text;
}

}  // namespace glimpsor::support::pages
