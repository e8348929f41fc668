// Costs of the metrics record paths and of packaging a document.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "lib/loglinear/histogram.hpp"
#include "lib/quorvantmetrics/quorvantmetrics.hpp"

namespace {

using quorvantmetrics::Config;
using quorvantmetrics::QuorvantMetrics;

// Names as the service tags them.
std::string Tagged(const std::string& metric, int i) {
  return metric + "|ST[component:glimpsor,service:glimpsor,host:bench,kind:get,operation:op" +
         std::to_string(i) + "]";
}

std::unique_ptr<QuorvantMetrics> Registry(const char* reset) {
  Config c;
  c.Interval = "0";
  c.ResetCounters = c.ResetGauges = c.ResetHistograms = c.ResetText = reset;
  c.CheckManager.Check.SubmissionURL = "none";
  auto [r, err] = quorvantmetrics::New(&c);
  if (err) throw std::runtime_error(*err);
  return std::move(r);
}

// A value whose bin is in use: one index lookup and an addition under the histogram's lock.
void BM_HistogramRecordValueExistingBin(benchmark::State& state) {
  loglinear::Histogram h;
  for (int i = 1; i < 200; ++i)
    h.RecordValue(i * 0.0013);  // a realistic spread of bins
  h.RecordValue(0.0123);
  for (auto _ : state)
    h.RecordValue(0.0123);
  benchmark::DoNotOptimize(h.Used());
}
BENCHMARK(BM_HistogramRecordValueExistingBin);

void BM_HistogramRecordDurationExistingBin(benchmark::State& state) {
  loglinear::Histogram h;
  h.RecordDuration(12'345'678);
  for (auto _ : state)
    h.RecordDuration(12'345'678);
  benchmark::DoNotOptimize(h.Used());
}
BENCHMARK(BM_HistogramRecordDurationExistingBin);

// An existing counter among 100, from 1 and 2 threads.
void BM_RegistryIncrement(benchmark::State& state) {
  static std::unique_ptr<QuorvantMetrics> r;
  static std::string name;
  if (state.thread_index() == 0) {
    r = Registry("false");
    for (int i = 0; i < 100; ++i)
      r->Add(Tagged("requests", i), 1);
    name = Tagged("requests", 42);
  }
  for (auto _ : state)
    r->Add(name, 1);
  if (state.thread_index() == 0) r.reset();
}
BENCHMARK(BM_RegistryIncrement)->Threads(1)->Threads(2);

// An existing histogram among 100, latency recorded as seconds.
void BM_RegistryRecordDuration(benchmark::State& state) {
  static std::unique_ptr<QuorvantMetrics> r;
  static std::string name;
  if (state.thread_index() == 0) {
    r = Registry("false");
    for (int i = 0; i < 100; ++i)
      r->SetHistogramDuration(Tagged("latency", i), std::chrono::milliseconds(i));
    name = Tagged("latency", 42);
  }
  const auto d = std::chrono::microseconds(1234 + state.thread_index());
  for (auto _ : state)
    r->SetHistogramDuration(name, d);
  if (state.thread_index() == 0) r.reset();
}
BENCHMARK(BM_RegistryRecordDuration)->Threads(1)->Threads(2);

// Packaging 1000 metrics (400 counters, 300 gauges, 200 histograms of 20 bins, 100 texts) into the
// JSON text a submission sends, on a cumulative registry so every round packages all of them.
void BM_Package1000MetricsToJSON(benchmark::State& state) {
  auto r = Registry("false");
  for (int i = 0; i < 400; ++i)
    r->Add(Tagged("requests", i), static_cast<std::uint64_t>(i) * 1000);
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) r->SetGauge(Tagged("workers", i), static_cast<std::int32_t>(i));
    if (i % 3 == 1) r->SetGauge(Tagged("memory", i), static_cast<std::uint64_t>(i) << 20);
    if (i % 3 == 2) r->SetGauge(Tagged("load", i), i * 0.25);
  }
  for (int i = 0; i < 200; ++i) {
    for (int b = 0; b < 20; ++b)
      r->SetHistogramValue(Tagged("latency", i), 0.001 * (b * 7 + 1));
  }
  for (int i = 0; i < 100; ++i)
    r->SetTextValue(Tagged("version", i), "1.2." + std::to_string(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [text, err] = quorvantmetrics::Encode(r->FlushMetrics());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Package1000MetricsToJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
