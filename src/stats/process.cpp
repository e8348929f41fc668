#include "src/stats/process.hpp"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

namespace glimpsor::stats {
namespace {

std::atomic<std::uint64_t> total_allocated{0};
std::atomic<std::uint64_t> total_released{0};

std::uint64_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

}  // namespace

void CountAllocation(std::size_t n) noexcept {
  total_allocated.fetch_add(n, std::memory_order_relaxed);
}

void CountRelease(std::size_t n) noexcept {
  total_released.fetch_add(n, std::memory_order_relaxed);
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // Released is read first, so in use never comes out above what was allocated.
  std::uint64_t released = total_released.load(std::memory_order_relaxed);
  f.total_alloc = total_allocated.load(std::memory_order_relaxed);
  if (f.total_alloc > 0) {
    f.alloc = f.total_alloc > released ? f.total_alloc - released : 0;
  } else {
    struct mallinfo2 mi = mallinfo2();
    f.alloc = mi.uordblks + mi.hblkhd;
  }
  f.threads = ThreadCount();
  return f;
}

}  // namespace glimpsor::stats
