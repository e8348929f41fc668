// The allocator's thresholds once fixed: a large block freed after a larger one still goes back to
// the system, on the main thread and on a thread of its own (which allocates from another arena),
// where a dynamic threshold would have kept it in the arena.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "cmd/glimpsor/allocator.hpp"

namespace glimpsor::cmd {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A block of `n` bytes, written and freed (volatile, so the pair cannot be optimised away).
void Churn(std::size_t n) {
  void* volatile p = std::malloc(n);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, n);
  std::free(p);
}

// The free bytes the arenas hold after a 16 MiB block and then a 4 MiB one were freed, less
// those they held before.
std::size_t KeptAfterLargeBlocks() {
  const std::size_t before = mallinfo2().fordblks;
  Churn(16 * kMiB);  // above the threshold: mapped on its own
  Churn(4 * kMiB);   // a dynamic threshold now lies above it: from an arena, kept there
  const std::size_t after = mallinfo2().fordblks;
  return after > before ? after - before : 0;
}

TEST(Allocator, LargeBlocksGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is in place";
#endif
  ASSERT_TRUE(FixAllocatorThresholds());
  const struct {
    const char* where;
    std::function<std::size_t()> run;
  } kCases[] = {
      {"main thread", KeptAfterLargeBlocks},
      {"thread of its own",
       [] {
         std::size_t kept = 0;
         std::thread t([&] { kept = KeptAfterLargeBlocks(); });
         t.join();
         return kept;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    EXPECT_LT(c.run(), kMiB);
  }
}

}  // namespace
}  // namespace glimpsor::cmd
