#include "lib/core/host.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace core {

namespace {

std::string ReadHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return {};
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

}  // namespace

std::string HostName() {
  // Asked for on every request and every error: each thread reads the name at most once a second
  // instead of making a system call each time.
  using Clock = std::chrono::steady_clock;
  thread_local std::string name;
  thread_local Clock::time_point read_at;
  thread_local bool read = false;
  const Clock::time_point now = Clock::now();
  if (!read || now - read_at >= std::chrono::seconds(1)) {
    name = ReadHostName();
    read_at = now;
    read = true;
  }
  return name;
}

}  // namespace core
