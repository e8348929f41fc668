// Recording from many threads while documents are packaged: every recorded value appears in
// exactly one resetting document, and the cumulative one ends with the totals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lib/quorvantmetrics/quorvantmetrics.hpp"
#include "tests/lib/quorvantmetrics/test_log.hpp"

namespace quorvantmetrics {
namespace {

using nlohmann::json;

constexpr int kWriters = 4;
constexpr int kPerWriter = 5000;
const char* const kHistNames[] = {"latency", "size"};

struct Totals {
  std::uint64_t counter = 0;
  std::int64_t gauge = 0;
  std::uint64_t hist_values = 0;  // values counted in all histogram bins
};

void AddDocument(const Metrics& m, Totals& t) {
  if (auto it = m.find("hits"); it != m.end()) t.counter += it->second.Value.get<std::uint64_t>();
  if (auto it = m.find("level"); it != m.end()) t.gauge += it->second.Value.get<std::int64_t>();
  for (const char* name : kHistNames) {
    auto it = m.find(name);
    if (it == m.end()) continue;
    for (const auto& bin : it->second.Value) {
      std::string s = bin.get<std::string>();
      t.hist_values += std::stoull(s.substr(s.find("]=") + 2));
    }
  }
}

// `halfway` runs once, in the middle of the writer's work.
template <class F>
void Record(QuorvantMetrics& r, int writer, F halfway) {
  for (int i = 0; i < kPerWriter; ++i) {
    if (i == kPerWriter / 2) halfway();
    r.Add("hits", 1);
    r.AddGauge("level", std::int64_t{1});
    r.SetHistogramValue(kHistNames[i % 2], 0.001 * (1 + (i * 7 + writer) % 500));
    if (i % 100 == 0) r.SetTextValue("writer", std::to_string(writer));
  }
}

std::unique_ptr<QuorvantMetrics> Registry(const char* reset) {
  Config c = testing::QuietConfig(std::make_shared<testing::CaptureLog>());
  c.Debug = false;
  c.ResetCounters = c.ResetGauges = c.ResetHistograms = c.ResetText = reset;
  auto [r, err] = New(&c);
  EXPECT_FALSE(err);
  return std::move(r);
}

TEST(RegistryConcurrency, ResettingDocumentsLoseAndDoubleNothing) {
  auto r = Registry("true");
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> documents{0};
  // Two readers at once: while one packages, the other gets empty documents.
  std::vector<Totals> seen(2);
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&, k] {
      while (writers_left.load() > 0) {
        Metrics m = r->FlushMetrics();
        if (!m.empty()) ++documents;
        AddDocument(m, seen[k]);
      }
    });
  }
  // Each writer waits halfway (for at most a minute) until a document was packaged, so the
  // documents cut through the recording however the threads are scheduled.
  auto halfway = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (documents.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Record(*r, w, halfway);
      --writers_left;
    });
  }
  for (auto& t : writers)
    t.join();
  for (auto& t : readers)
    t.join();
  Totals total = seen[0];
  total.counter += seen[1].counter;
  total.gauge += seen[1].gauge;
  total.hist_values += seen[1].hist_values;
  AddDocument(r->FlushMetrics(), total);

  const std::uint64_t n = std::uint64_t{kWriters} * kPerWriter;
  EXPECT_EQ(total.counter, n);
  EXPECT_EQ(total.gauge, static_cast<std::int64_t>(n));
  EXPECT_EQ(total.hist_values, n);
  EXPECT_GT(documents.load(), 0);
}

TEST(RegistryConcurrency, CumulativeDocumentsEndWithTheTotals) {
  auto r = Registry("false");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] { Record(*r, w, [] {}); });
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    Totals t;
    AddDocument(r->FlushMetrics(), t);
    EXPECT_GE(t.counter, last);
    last = t.counter;
  }
  for (auto& t : writers)
    t.join();
  Totals t;
  AddDocument(r->FlushMetrics(), t);
  const std::uint64_t n = std::uint64_t{kWriters} * kPerWriter;
  EXPECT_EQ(t.counter, n);
  EXPECT_EQ(t.gauge, static_cast<std::int64_t>(n));
  EXPECT_EQ(t.hist_values, n);
}

}  // namespace
}  // namespace quorvantmetrics
