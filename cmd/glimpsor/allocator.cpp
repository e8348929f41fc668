/*
 * Applies both settings even when the first is refused; mallopt returns 1 for success, 0 for
 * failure.
 */
#include "cmd/glimpsor/allocator.hpp"

#include <malloc.h>

namespace glimpsor::cmd {

bool FixAllocatorThresholds() {
  const bool threshold = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  const bool arenas = mallopt(M_ARENA_MAX, kArenas) == 1;
  return threshold && arenas;
}

}  // namespace glimpsor::cmd
