#include "cmd/glimpsor/allocator.hpp"

#include <malloc.h>

namespace glimpsor::cmd {

bool FixAllocatorThresholds() {
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
}

}  // namespace glimpsor::cmd
