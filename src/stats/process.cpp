#include "src/stats/process.hpp"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

namespace glimpsor::stats {
namespace {

std::atomic<std::uint64_t> total_allocated{0};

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

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  struct mallinfo2 mi = mallinfo2();
  f.alloc = mi.uordblks + mi.hblkhd;
  f.total_alloc = total_allocated.load(std::memory_order_relaxed);
  f.threads = ThreadCount();
  return f;
}

}  // namespace glimpsor::stats
