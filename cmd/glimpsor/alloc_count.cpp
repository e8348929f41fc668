// Counts the bytes the program allocates through operator new, for the "total_alloc" figure of the
// statistics endpoint. Only the plain forms are replaced: the array and nothrow forms of the
// standard library call them, and the default operator delete releases with free(), which matches
// the malloc() used here.
#include <cstdlib>
#include <new>

#include "src/stats/process.hpp"

void* operator new(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      glimpsor::stats::CountAllocation(n);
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
