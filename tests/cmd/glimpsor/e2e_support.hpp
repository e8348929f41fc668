// The built glimpsor binary as a child process for end-to-end tests: its own environment, its own
// temporary directory with the log file, the captured output and the TMPDIR its browsers put their
// profiles in, bounded waits on the log, and a SIGKILL of that one process id in the destructor
// when it is still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/lines.hpp"

namespace glimpsor::e2e {

class Binary {
 public:
  // Starts the binary with a minimal environment plus `env` (which wins on equal names).
  explicit Binary(const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/glimpsor-e2e-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = made;
    log_ = dir_ / "glimpsor.log";
    std::filesystem::create_directory(dir_ / "tmp");
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir_.string()},
        {"TMPDIR", (dir_ / "tmp").string()},      {"GLIMPSOR_LOG_PATH", log_.string()},
        {"GLIMPSOR_LOG_LEVEL", "DEBUG"},
    };
    for (const auto& [k, v] : env)
      all[k] = v;
    std::vector<std::string> texts;
    for (const auto& [k, v] : all)
      texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts)
      envp.push_back(t.data());
    envp.push_back(nullptr);

    std::string binary = GLIMPSOR_BINARY_DIR "/cmd/glimpsor/glimpsor";
    std::string out = (dir_ / "output").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {binary.data(), nullptr};
    int rc = ::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "unable to start " << binary << ": " << std::strerror(rc);
    }
  }

  ~Binary() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  std::string LogText() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      out.push_back(line);
    return out;
  }

  // Lines containing every one of `parts`.
  std::vector<std::string> Find(std::initializer_list<std::string> parts) const {
    return testing::LinesWith(Lines(), parts);
  }

  // Waits until a log line contains `part`; that line, or empty text at the limit.
  std::string WaitFor(const std::string& part,
                      std::chrono::seconds limit = std::chrono::seconds(90)) const {
    std::optional<std::string> line;
    testing::Eventually([&] { return (line = testing::FirstWith(Lines(), part)) || Exited(); },
                        limit);
    return line.value_or("");
  }

  void Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status, or nullopt when the process still runs at the limit. A process ended by a
  // signal reports 128 + the signal.
  std::optional<int> WaitExit(std::chrono::seconds limit = std::chrono::seconds(90)) {
    if (pid_ > 0) testing::Eventually([&] { return Exited(); }, limit);
    return status_;
  }

  // What the run left in its TMPDIR (browser profiles, for instance).
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp"))
      out.push_back(e.path().filename().string());
    return out;
  }

  pid_t Pid() const { return pid_; }

  std::string Output() const {
    std::ifstream in(dir_ / "output");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  bool Exited() const {
    const_cast<Binary*>(this)->Reap();
    return status_.has_value();
  }
  void Reap() {
    if (pid_ <= 0 || status_) return;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Makes room for `n` descriptors in this process (and so in the binary it starts).
inline void EnsureDescriptors(rlim_t n) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur >= n) return;
  ASSERT_GE(rl.rlim_max, n) << "the hard descriptor limit is too low for this test";
  rl.rlim_cur = n;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
}

}  // namespace glimpsor::e2e
