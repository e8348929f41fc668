// Counts the heap bytes the program allocates and releases through operator new and delete, for
// the "alloc" (in use now) and "total_alloc" (since start) figures of the statistics endpoint.
// Sizes are malloc's usable sizes, so a block counts the same when it is allocated and released.
// The array, sized and nothrow forms of the standard library call these, so replacing the plain
// forms covers them all.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "src/stats/process.hpp"

void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      glimpsor::stats::CountAllocation(malloc_usable_size(p));
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t n) {
  return ::operator new(n);
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  glimpsor::stats::CountRelease(malloc_usable_size(p));
  std::free(p);
}

void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}
