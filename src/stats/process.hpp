// Figures about this process for the statistics endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glimpsor::stats {

struct ProcessFigures {
  // Heap bytes in use now and allocated since start, through operator new when the executable
  // counts its allocations (see CountAllocation); otherwise `alloc` is malloc's own figure for
  // all bytes in use and `total_alloc` is 0.
  std::uint64_t alloc = 0;
  std::uint64_t total_alloc = 0;
  std::uint64_t threads = 0;  // live threads of the process
};

// Name of the live-thread metric.
inline constexpr const char* kThreadsMetric = "threads";

ProcessFigures ReadProcessFigures();

// Record `n` bytes allocated or released. The executable's replacements of the global operator new
// and delete call them.
void CountAllocation(std::size_t n) noexcept;
void CountRelease(std::size_t n) noexcept;

}  // namespace glimpsor::stats
