// The allocator once fixed: a large block freed after a larger one still goes back to the system,
// on the main thread and on a thread of its own (which allocates from another arena), where a
// dynamic threshold would have kept it in the arena; and many threads at once share a few arenas.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// The arenas malloc reports.
std::size_t Arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  std::size_t n = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1))
    ++n;
  return n;
}

TEST(Allocator, ManyThreadsShareAFewArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is in place";
#endif
  ASSERT_TRUE(FixAllocatorThresholds());
  constexpr int kThreads = 32;
  std::latch allocated(kThreads + 1);
  std::latch counted(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* volatile p = std::malloc(256);
      allocated.arrive_and_wait();  // every thread holds a block at once
      counted.wait();
      std::free(p);
    });
  }
  allocated.arrive_and_wait();
  const std::size_t arenas = Arenas();
  counted.count_down();
  for (auto& t : threads)
    t.join();
  EXPECT_GE(arenas, 1u);
  EXPECT_LE(arenas, static_cast<std::size_t>(kArenas));
}

}  // namespace
}  // namespace glimpsor::cmd
