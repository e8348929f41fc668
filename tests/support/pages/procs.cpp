/*
 * Builds a picture of the running processes from /proc and filters it. Process() parses one entry,
 * Processes() collects and sorts them, and BrowserChildren() and Renderers() select from that list
 * by parent, group, state and command line. Each call reads /proc afresh, so a result is a
 * snapshot that may be outdated by the time it is used.
 */
#include "tests/support/pages/procs.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace glimpsor::support::pages {

namespace fs = std::filesystem;

namespace {

// Reads to the end of the stream instead of asking for the size, which /proc reports as 0.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<ProcInfo> Process(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto stat = ReadFile(dir / "stat");
  if (!stat) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  // "pid (comm) state ppid pgrp ...": the command name may contain blanks and parentheses.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 42 ..." this leaves " S 1 42 ...": state S, parent 1, group 42.
  std::istringstream rest(stat->substr(close + 1));
  long ppid = 0, pgid = 0;
  rest >> info.state >> ppid >> pgid;
  info.ppid = static_cast<pid_t>(ppid);
  info.pgid = static_cast<pid_t>(pgid);
  // The process may end between the two reads; the command line is then left empty.
  info.cmdline = ReadFile(dir / "cmdline").value_or("");
  std::replace(info.cmdline.begin(), info.cmdline.end(), '\0', ' ');
  return info;
}

std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  // With `ec`, a /proc that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made up of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = Process(static_cast<pid_t>(std::stol(name)))) out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

std::vector<pid_t> BrowserChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& p : Processes()) {
    if (p.ppid == self && p.pgid == p.pid && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

std::vector<pid_t> Renderers(pid_t browser) {
  std::vector<pid_t> out;
  for (const auto& p : Processes()) {
    // The browser leads the group and is left out itself.
    if (p.pgid == browser && p.pid != browser && p.state != 'Z' &&
        p.cmdline.find("--type=renderer") != std::string::npos) {
      out.push_back(p.pid);
    }
  }
  return out;
}

bool Reaped(pid_t pid) {
  auto p = Process(pid);
  // A zombie still has its entry with this process as parent, so it counts as not reaped until it
  // is waited for.
  return !p || p->ppid != ::getpid();
}

}  // namespace glimpsor::support::pages
