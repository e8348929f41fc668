// Real in-process collaborators for the server's unit tests: a log sink that keeps its lines, a
// metrics recorder that keeps what it was given, a telemetry facade over them and the OpenTracing
// mock tracer, and a way to run one handler coroutine to completion.
#pragma once

#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/logger/logger.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/http.hpp"
#include "src/server/server.hpp"
#include "src/stats/telemetry.hpp"
#include "tests/support/testing/env.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::testing {

// Keeps what server code reports in memory and runs handlers without a socket, so that tests can
// read the results back. TestTelemetry hands out a MemoryRecorder and a mock tracer, or null for
// whichever the test switched off, and exposes the same objects as public fields. MakeRequest
// builds the request, RunHandler drives the handler's coroutine on the calling thread, and
// AskReady joins the two for one endpoint. Recording locks `mu`, but the maps are public, so a
// test that reads them while something may still be recording must hold `mu` itself.
class MemoryRecorder : public stats::Recorder {
 public:
  // Takes no lock of its own, because Add locks `mu` and a std::mutex must not be locked twice by
  // one thread.
  void Increment(const std::string& name) override { Add(name, 1); }
  void Add(const std::string& name, std::uint64_t n) override {
    std::lock_guard lock(mu);
    counters[name] += n;
  }
  // Shares `counters` with Add but replaces the total: after Add 2 and Set 5 the entry is 5, and
  // an Increment then makes it 6.
  void Set(const std::string& name, std::uint64_t n) override {
    std::lock_guard lock(mu);
    counters[name] = n;
  }
  void SetGauge(const std::string& name, quorvantmetrics::Gauge v) override {
    std::lock_guard lock(mu);
    gauges[name] = v;
  }
  void RecordValue(const std::string& name, double v) override {
    std::lock_guard lock(mu);
    values[name].push_back(v);
  }
  // Lands in `values` beside RecordValue's samples, so a test can't tell the two calls apart.
  void SetHistogramValue(const std::string& name, double v) override { RecordValue(name, v); }
  void RecordDuration(const std::string& name, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu);
    durations[name].push_back(d);
  }
  void SetText(const std::string& name, const std::string& text) override {
    std::lock_guard lock(mu);
    texts[name] = text;
  }
  bool Ready() override { return true; }
  // Notes the `all` argument and returns a copy of `document`, nullopt until a test sets it; the
  // collected maps are not cleared.
  std::optional<core::Json> FlushMetrics(bool all) override {
    std::lock_guard lock(mu);
    flushes.push_back(all);
    return document;
  }

  std::mutex mu;
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::vector<std::chrono::nanoseconds>> durations;
  std::map<std::string, std::string> texts;
  std::map<std::string, quorvantmetrics::Gauge> gauges;
  std::vector<bool> flushes;
  std::optional<core::Json> document;
};

class TestTelemetry : public stats::Telemetry {
 public:
  TestTelemetry(bool with_stats, bool with_tracer,
                opentracing::mocktracer::PropagationOptions propagation = {}) {
    if (with_stats) recorder = std::make_shared<MemoryRecorder>();
    if (with_tracer) {
      opentracing::mocktracer::MockTracerOptions opts;
      opts.propagation_options = std::move(propagation);
      auto rec = std::make_unique<opentracing::mocktracer::InMemoryRecorder>();
      // Taken before the move below empties `rec`; the pointer is valid only as long as the tracer
      // lives.
      finished = rec.get();
      opts.recorder = std::move(rec);
      tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(opts));
    }
  }
  void Close() override { ++closed; }
  std::string Host() override { return "testhost"; }
  // The host tag repeats the literal that Host() returns, so the two must change together.
  std::string Metric(std::string_view metric, std::string_view kind,
                     std::string_view operation) override {
    return std::string(metric) +
           "|ST[component:glimpsor,service:glimpsor,host:testhost,kind:" + std::string(kind) +
           ",operation:" + std::string(operation) + "]";
  }
  std::shared_ptr<stats::Recorder> Stats() override { return recorder; }
  std::shared_ptr<opentracing::Tracer> Tracer() override { return tracer; }

  std::shared_ptr<MemoryRecorder> recorder;
  std::shared_ptr<opentracing::mocktracer::MockTracer> tracer;
  opentracing::mocktracer::InMemoryRecorder* finished = nullptr;  // owned by the tracer
  // Call only on an object built with a tracer; otherwise `finished` is null.
  std::vector<opentracing::mocktracer::SpanData> Spans() const { return finished->spans(); }
  std::atomic<int> closed{0};
};

// Sets an environment variable for the lifetime of the object.

inline server::Request MakeRequest(std::string method, std::string path, std::string raw_query = "",
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string body = "") {
  auto msg = std::make_shared<server::Message>();
  msg->method = std::move(method);
  msg->path = std::move(path);
  msg->raw_query = std::move(raw_query);
  // Reads the message's fields because the parameters have been moved from; "/ready" stays as it
  // is, while "/a" with query "b=1" becomes "/a?b=1".
  msg->target = msg->path + (msg->raw_query.empty() ? "" : "?" + msg->raw_query);
  for (auto& [n, v] : headers)
    msg->header.Add(n, v);
  msg->body = std::make_shared<const std::string>(std::move(body));
  msg->remote_addr = "127.0.0.1:40000";
  return server::Request(core::Context::Background(), msg);
}

// Runs `h` for `r` on a fresh I/O context until it has answered.
inline server::ResponseWriter RunHandler(const server::Handler& h, server::Request r) {
  boost::asio::io_context ioc;
  server::ResponseWriter w;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, h(w, std::move(r)), [&](std::exception_ptr e) { failure = e; });
  // Returns once `ioc` has no work left, so the coroutine is done with `w` and `failure`, which it
  // reaches by reference.
  ioc.run();
  // Without this, a handler that threw would look like one that merely left its answer unwritten.
  if (failure) std::rethrow_exception(failure);
  return w;
}

// The readiness endpoint's answer for `svc` now.
inline server::ResponseWriter AskReady(server::Service& svc) {
  return RunHandler([&](server::ResponseWriter& w,
                        server::Request r) { return server::GetReady(svc, w, std::move(r)); },
                    MakeRequest("GET", "/ready"));
}

}  // namespace glimpsor::testing
