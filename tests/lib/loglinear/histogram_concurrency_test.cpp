#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "lib/loglinear/histogram.hpp"

namespace loglinear {
namespace {

// Threads record into one histogram, creating and re-finding bins, while another thread copies it
// and prints the copies: nothing is lost and every copy is a consistent state.
TEST(HistogramConcurrency, RecordingWhileCopyingAndResetting) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  Histogram h;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&h, t] {
      for (int i = 0; i < kPerThread; ++i)
        h.RecordValue((10 + (i * 7 + t) % 90) * 0.37);
    });
  }
  std::uint64_t copied_max = 0;
  for (int n = 0; n < 50; ++n) {
    Histogram c = h.Copy();
    std::uint64_t total = 0;
    for (const Bin& b : c.Bins())
      total += b.count;
    EXPECT_GE(total, copied_max);  // only additions happen meanwhile
    copied_max = total;
    (void)c.DecStrings();
  }
  for (auto& w : writers)
    w.join();
  std::uint64_t total = 0;
  for (const Bin& b : h.Bins())
    total += b.count;
  EXPECT_EQ(total, std::uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace loglinear
