#include "src/stats/process.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

namespace glimpsor::stats {
namespace {

// The byte counts are kept per thread, so that allocating threads never write to a shared cache
// line: each of the first kOwnedSlots threads that allocates owns a slot and is its only writer;
// later threads share the last slot with atomic additions. Reading sums the slots. A slot keeps
// its counts after its thread ends, so the totals stay whole.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> allocated{0};
  std::atomic<std::uint64_t> released{0};
};
constexpr std::size_t kOwnedSlots = 255;
Slot slots[kOwnedSlots + 1];
std::atomic<std::size_t> next_slot{0};
constinit thread_local std::size_t my_slot = SIZE_MAX;

void AddTo(std::atomic<std::uint64_t> Slot::*counter, std::size_t n) noexcept {
  if (my_slot == SIZE_MAX) my_slot = std::min(next_slot.fetch_add(1), kOwnedSlots);
  std::atomic<std::uint64_t>& c = slots[my_slot].*counter;
  if (my_slot < kOwnedSlots) {
    // The only writer: a plain read and store, without a locked instruction.
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  } else {
    c.fetch_add(n, std::memory_order_relaxed);
  }
}

std::uint64_t Sum(std::atomic<std::uint64_t> Slot::*counter) {
  std::uint64_t total = 0;
  for (const Slot& s : slots)
    total += (s.*counter).load(std::memory_order_relaxed);
  return total;
}

std::uint64_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

}  // namespace

void CountAllocation(std::size_t n) noexcept {
  AddTo(&Slot::allocated, n);
}

void CountRelease(std::size_t n) noexcept {
  AddTo(&Slot::released, n);
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  // Released is read first, so in use never comes out above what was allocated (a block is
  // counted allocated before it can be released, possibly by another thread).
  std::uint64_t released = Sum(&Slot::released);
  f.total_alloc = Sum(&Slot::allocated);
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
