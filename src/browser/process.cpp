#include "src/browser/internal/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace glimpsor::browser {

namespace {

// Moves `fd` to a descriptor number of at least 3 (so that setting up 0, 1 and 2 in the child can
// never overwrite it) with close-on-exec set.
int HighCloexec(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether a process of group `pgid` is still running: zombies are dead, they only wait for their
// parent (often init, which may reap them long after) to collect them. Scans /proc; when that
// cannot be read, every member counts as running.
bool GroupHasRunningMembers(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool running = false;
  char path[300];
  char buf[512];
  while (!running) {
    struct dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command name may contain blanks and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = '?';
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') running = true;
  }
  ::closedir(proc);
  return running;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool Inheritable(std::string_view name) {
  for (std::string_view exact : {"PATH", "HOME", "TMPDIR", "LANG", "TZ"}) {
    if (name == exact) return true;
  }
  for (std::string_view prefix : {"LC_", "FONTCONFIG_"}) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<std::vector<std::string>> ConfinedEnvironment(const std::string& dir) {
  const std::string tmp = dir + "/tmp";
  const std::string config = dir + "/config";
  if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("unable to prepare " + tmp + ": " + std::strerror(errno));
  }
  int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("unable to prepare " + config + ": " + std::strerror(errno));
  ::close(fd);
  return std::vector<std::string>{"TMPDIR=" + tmp, "HOME=" + dir + "/home",
                                  "XDG_CONFIG_HOME=" + config, "XDG_CACHE_HOME=" + dir + "/cache",
                                  "XDG_DATA_HOME=" + dir + "/data"};
}

std::string LookPath(const std::string& name, const std::string& search_path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const std::string& dirs = search_path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty and relative entries would run whatever the current directory holds: skipped.
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir;
      candidate.append("/").append(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return "";
}

namespace {

// Texts and the null-terminated array of pointers into them that exec takes.
struct CStrings {
  std::vector<std::string> store;
  std::vector<char*> ptrs;

  explicit CStrings(std::vector<std::string> texts) : store(std::move(texts)) {
    ptrs.reserve(store.size() + 1);
    for (auto& t : store)
      ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
};

// The child's environment: the inheritable variables of this process, except those `overrides`
// sets, then `overrides` ("NAME=value").
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (!Inheritable(name)) continue;
    bool replaced = false;
    for (const auto& o : overrides) {
      if (o.size() > name.size() && o.compare(0, name.size(), name) == 0 && o[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

// The descriptors a launch needs; each is closed by Close unless it was handed on (-1).
struct LaunchPipes {
  int err[2] = {-1, -1};   // the child's standard error
  int exec[2] = {-1, -1};  // reports a failed exec (its errno) to the parent
  int devnull = -1;

  // False (with errno set) when one of them cannot be opened.
  bool Open() {
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec, O_CLOEXEC) != 0 ||
        (devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) {
      return false;
    }
    for (int* fd : {&err[0], &err[1], &exec[0], &exec[1], &devnull}) {
      *fd = HighCloexec(*fd);
    }
    return true;
  }
  void Close() {
    for (int* fd : {&err[0], &err[1], &exec[0], &exec[1], &devnull}) {
      CloseIfOpen(*fd);
    }
  }
};

// The child's side of the fork: only async-signal-safe calls from here on. Joins a process group
// of its own, dies with its parent, gets default signal handling, /dev/null as standard input and
// output and the error pipe as standard error, then runs the program. Never returns.
[[noreturn]] void RunChild(pid_t parent, const LaunchPipes& pipes, char* const* argv,
                           char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  ::dup2(pipes.devnull, 0);
  ::dup2(pipes.devnull, 1);
  ::dup2(pipes.err[1], 2);
  // Keep only 0-2 and the exec report pipe (as descriptor 3, closed by exec).
  if (pipes.exec[1] != 3) {
    ::dup3(pipes.exec[1], 3, O_CLOEXEC);
  }
  ::close_range(4, ~0U, 0);
  ::execve(argv[0], argv, envp);
  int e = errno;
  ssize_t ignored = ::write(3, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The errno the child reported on the exec pipe (0: the exec succeeded, which closed the pipe).
int ExecFailure(int& exec_read) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseIfOpen(exec_read);
  return n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(const std::string& executable,
                                                const std::string& search_path,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
  std::string path = LookPath(executable, search_path);
  if (path.empty()) {
    return Fail("unable to start " + executable + ": executable file not found");
  }

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(path);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  const CStrings argv(std::move(argv_texts));
  const CStrings envp(ChildEnvironment(env));
  LaunchPipes pipes;
  if (!pipes.Open()) {
    int e = errno;
    pipes.Close();
    return Fail("unable to start " + path + ": " + std::strerror(e));
  }

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    pipes.Close();
    return Fail("unable to start " + path + ": fork: " + std::strerror(e));
  }
  if (pid == 0) RunChild(parent, pipes, argv.ptrs.data(), envp.ptrs.data());

  // Parent. Setting the group here too closes the window before the child has done it itself.
  ::setpgid(pid, pid);
  CloseIfOpen(pipes.err[1]);
  CloseIfOpen(pipes.exec[1]);
  CloseIfOpen(pipes.devnull);
  if (int child_errno = ExecFailure(pipes.exec[0]); child_errno != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CloseIfOpen(pipes.err[0]);
    return Fail("unable to start " + path + ": " + std::strerror(child_errno));
  }
  return std::unique_ptr<Process>(new Process(pid, pipes.err[0]));
}

Process::~Process() {
  KillGroup(std::chrono::milliseconds(10000));
  CloseIfOpen(err_fd_);
}

int Process::TakeStderr() {
  int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

bool Process::KillGroup(std::chrono::milliseconds limit) {
  if (gone_) return true;
  ::kill(-pid_, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool main_reaped = false;
  for (;;) {
    // Reap every member that is our child: the main process, and others only if this process
    // were their subreaper. Members re-parented to init are reaped by init.
    int status;
    pid_t r = ::waitpid(-pid_, &status, WNOHANG);
    if (r > 0) {
      main_reaped = main_reaped || r == pid_;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    bool group_empty = ::kill(-pid_, 0) != 0 && errno == ESRCH;
    // Done once the main process is reaped and nothing of the group runs any more.
    if (group_empty || (main_reaped && !GroupHasRunningMembers(pid_))) {
      gone_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::kill(-pid_, SIGKILL);  // members forked after the first signal
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace glimpsor::browser
