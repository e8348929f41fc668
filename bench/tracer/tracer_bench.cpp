// Cost of tracing one request: start a span, set the request tags, finish it, build its Zipkin
// record and encode it; and of reading the B3 headers of a request.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/rill_recorder.hpp"
#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/tracer.hpp"
#include "src/stats/tracer/zipkin.hpp"

namespace tr = glimpsor::stats::tracer;

namespace {

// Hands the finished span straight back to the benchmark, without a queue.
class LastSpan : public tr::SpanRecorder {
 public:
  void Close() override {}
  void RecordSpan(std::shared_ptr<tr::Span> span) override { last = std::move(span); }
  std::shared_ptr<tr::Span> last;
};

void RequestSpan(benchmark::State& state) {
  auto rec = std::make_shared<LastSpan>();
  auto t = tr::New(rec);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto span = t->StartSpan("image");
    span->SetTag("component", "glimpsor");
    span->SetTag("http.method", "get");
    span->SetTag("http.url", "/");
    span->SetTag("peer.service", "image");
    span->SetTag("span.kind", "client");
    span->Finish();
    auto z = tr::BuildZipkinThrift(rec->last.get());
    std::string payload = *tr::EncodeZipkinThrift(*z);
    bytes += payload.size();
    benchmark::DoNotOptimize(payload);
    rec->last.reset();
  }
  state.counters["bytes/span"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(RequestSpan);

// The same without building and encoding: what the request itself pays.
void StartTagFinish(benchmark::State& state) {
  auto t = tr::New(nullptr);
  for (auto _ : state) {
    auto span = t->StartSpan("image");
    span->SetTag("component", "glimpsor");
    span->SetTag("http.method", "get");
    span->SetTag("http.url", "/");
    span->SetTag("peer.service", "image");
    span->SetTag("span.kind", "client");
    span->Finish();
  }
}
BENCHMARK(StartTagFinish);

void ExtractB3(benchmark::State& state) {
  auto t = tr::New(nullptr);
  tr::HTTPHeadersCarrier::Headers h = {{"Accept", "*/*"},
                                       {"X-B3-Traceid", "463ac35c9f6413ad"},
                                       {"X-B3-Spanid", "72485a3953bb6124"},
                                       {"X-B3-Parentspanid", "0020000000000001"},
                                       {"X-B3-Sampled", "1"},
                                       {"User-Agent", "bench"}};
  tr::HTTPHeadersCarrier carrier(h);
  for (auto _ : state) {
    auto ctx = t->Extract(carrier);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(ExtractB3);

}  // namespace
