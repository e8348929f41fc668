// Process: a child program started without a shell, in a process group of its own, that receives
// SIGKILL when the thread that started it ends (so also when the service dies). Killing it kills
// the whole group and waits until every member is gone, so that nothing the program started is
// left running or unreaped.
//
// Private to the browser module (src/browser/internal): only the module's sources, its tests and
// its fuzzer include it; scripts/lint rejects an include from anywhere else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/result.hpp"

namespace glimpsor::browser {

class Process {
 public:
  // Starts `executable` with `args` (argv[1...]) and the Inheritable variables of this process's
  // environment, the "NAME=value" entries of `env` replacing or adding variables (whatever their
  // names); standard input and output on
  // /dev/null and standard error on a pipe whose read end TakeStderr() hands out. An executable
  // without a "/" is looked up on PATH. The parent-death signal is bound to the calling thread:
  // call this from a thread that lives as long as the process should.
  static Result<std::unique_ptr<Process>> Spawn(const std::string& executable,
                                                const std::string& search_path,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env = {});

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The read end of the child's standard error; -1 once taken. The caller owns what it takes.
  int TakeStderr();

  // Sends SIGKILL to the whole group, reaps the members that are our children and waits until no
  // member is running any more (members re-parented to init may stay zombies until init collects
  // them) or `limit` has passed. Returns true when nothing of the group runs. Idempotent.
  bool KillGroup(std::chrono::milliseconds limit);

 private:
  Process(pid_t pid, int err_fd) : pid_(pid), err_fd_(err_fd) {}
  pid_t pid_;
  int err_fd_;
  bool gone_ = false;
};

// Whether a child program sees the variable `name` of this process's environment: PATH, HOME,
// TMPDIR, LANG, LC_*, TZ and FONTCONFIG_* only. Everything else the service was started with
// (the broker password, the trap's token, library preload paths, ...) stays out of the browser
// and of whatever a page gets it to run.
bool Inheritable(std::string_view name);

// Prepares `dir`, the directory that holds a browser's profile and is removed when the browser
// ends, and returns the variables that keep everything the browser writes outside its profile
// there: its temporary files (TMPDIR, <dir>/tmp) and what programs keep under the home directory
// (HOME, XDG_CACHE_HOME, XDG_DATA_HOME, made when first written). The configuration directory
// (XDG_CONFIG_HOME) is an empty file instead: the browser's profile is named on its command line,
// so the only thing it would put there is its crash handler's database, which then cannot be
// made, and no crash report is ever written (a warm browser that lives for thousands of captures
// would otherwise gather one for every renderer or GPU process that crashes). Nothing of a browser
// is left under the service's home or temporary directory once `dir` is removed. Fails when those
// files cannot be made.
Result<std::vector<std::string>> ConfinedEnvironment(const std::string& dir);

// The path `name` would run as: `name` itself when it contains a "/", else the first executable
// regular file of that name in an absolute directory of `search_path` (a PATH-style list; empty
// and relative entries are skipped); empty when there is none.
std::string LookPath(const std::string& name, const std::string& search_path);

}  // namespace glimpsor::browser
