// Figures about this process for the statistics endpoint.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glimpsor::stats {

struct ProcessFigures {
  std::uint64_t alloc = 0;        // heap bytes in use now (malloc's own accounting)
  std::uint64_t total_alloc = 0;  // heap bytes allocated since start through operator new
  std::uint64_t threads = 0;      // live threads of the process
};

// Name of the live-thread metric.
inline constexpr const char* kThreadsMetric = "threads";

ProcessFigures ReadProcessFigures();

// Adds `n` bytes to the running total of allocations. The executable's replacement of the global
// operator new calls it; without that replacement the total stays 0.
void CountAllocation(std::size_t n) noexcept;

}  // namespace glimpsor::stats
