// What the process table says about the browsers a test started: every process from /proc with its
// parent, group and state, the browsers that are children of the test process, and the renderer
// processes of one browser. Tests use it to find the browser a worker runs, to kill it or its
// renderers, and to check that nothing was left running or unreaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace glimpsor::support::pages {

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';     // 'Z' for a zombie
  std::string cmdline;  // arguments joined by blanks
};

// Every process visible in /proc (a process that ends while it is read is left out).
std::vector<ProcInfo> Processes();

// One process, or nullopt when it does not exist (any more).
std::optional<ProcInfo> Process(pid_t pid);

// Browsers the test process started and that still run: its children that lead a process group
// of their own (each browser is launched in one) and are not zombies, in pid order.
std::vector<pid_t> BrowserChildren();

// The renderer processes ("--type=renderer") in the process group of `browser`.
std::vector<pid_t> Renderers(pid_t browser);

// True once `pid` is no child of this process any more: ended and reaped.
bool Reaped(pid_t pid);

}  // namespace glimpsor::support::pages
