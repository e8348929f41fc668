// A stand-in for the browser executable, for tests of launching and of process clean-up. What it
// does is chosen by the environment variable FAKE_CHROMIUM_MODE (tests set it through the script
// fake_chromium.hpp writes):
//   silent          start a child process, write a file into the profile directory, never announce
//   exit            print a line on standard error and exit with status 3
//   args:<file>     write the argument list to <file> (one per line), announce an endpoint on which
//                   nothing listens, then wait forever
//   env:<file>      the same with the environment it was given (one "NAME=value" a line)
//   fail-once:<f>   the first start (which creates <f>) prints an error and exits; later starts run
//                   the real browser with the same arguments
//   fail-until:<f>  every start prints an error and exits while <f> does not exist; once it does,
//                   starts run the real browser with the same arguments
//   (unset)         run the real browser with the same arguments
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kRealBrowser = "/usr/lib/chromium/chromium";

std::string ProfileDir(int argc, char** argv) {
  const std::string prefix = "--user-data-dir=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

[[noreturn]] void RunReal(char** argv) {
  argv[0] = const_cast<char*>(kRealBrowser);
  ::execv(kRealBrowser, argv);
  std::perror("exec real browser");
  std::_Exit(127);
}

[[noreturn]] void SleepForever() {
  for (;;)
    ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("FAKE_CHROMIUM_MODE");
  std::string mode = env != nullptr ? env : "";
  if (mode.empty()) RunReal(argv);

  if (mode == "silent") {
    std::fprintf(stderr, "[fake] starting silently\n");
    if (::fork() == 0) SleepForever();  // a child that must be killed with the group
    std::ofstream(ProfileDir(argc, argv) + "/state") << "written by the fake browser\n";
    SleepForever();
  }
  if (mode == "exit") {
    std::fprintf(stderr, "[fake] cannot open display\n");
    return 3;
  }
  bool args = mode.rfind("args:", 0) == 0;
  if (args || mode.rfind("env:", 0) == 0) {
    std::ofstream out(mode.substr(args ? 5 : 4));
    if (args) {
      for (int i = 1; i < argc; ++i)
        out << argv[i] << '\n';
    } else {
      for (char** e = environ; *e != nullptr; ++e)
        out << *e << '\n';
    }
    out.close();
    std::fprintf(stderr, "DevTools listening on ws://127.0.0.1:1/devtools/browser/fake\n");
    SleepForever();
  }
  if (mode.rfind("fail-once:", 0) == 0) {
    int fd = ::open(mode.substr(10).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::fprintf(stderr, "[fake] failing this start on purpose\n");
      return 1;
    }
    RunReal(argv);
  }
  if (mode.rfind("fail-until:", 0) == 0) {
    if (::access(mode.substr(11).c_str(), F_OK) == 0) RunReal(argv);
    std::fprintf(stderr, "[fake] failing until told otherwise\n");
    return 1;
  }
  std::fprintf(stderr, "[fake] unknown mode %s\n", mode.c_str());
  return 2;
}
