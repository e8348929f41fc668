#include "tests/support/pages/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace glimpsor::support::pages {

namespace fs = std::filesystem;

namespace {

std::string& Root() {
  static std::string root;
  return root;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What is left now: processes whose command line mentions the root, children of this process,
// profile directories.
std::vector<std::string> Leftovers() {
  std::vector<std::string> out;
  const std::string& root = Root();
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::string cmd = ReadFile(entry.path() / "cmdline");
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    std::string stat = ReadFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command name may contain blanks and parentheses.
    char state = '?';
    long ppid = 0;
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      rest >> state >> ppid;
    }
    if (ppid == self) {
      out.push_back("child " + name + (state == 'Z' ? " (zombie)" : "") + ": " +
                    cmd.substr(0, 160));
    } else if (!root.empty() && cmd.find(root) != std::string::npos) {
      out.push_back("process " + name + ": " + cmd.substr(0, 160));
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = Leftovers();
    if (left.empty()) return "";
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string text;
      for (const auto& l : left)
        text += l + "\n";
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace glimpsor::support::pages
