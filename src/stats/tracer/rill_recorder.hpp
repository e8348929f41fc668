// RillRecorder: ships finished spans to the Rill broker as Zipkin Thrift records.
//
// Finished spans are queued (capacity SpanChanLen; a finishing span waits for room); worker threads
// build each span's Zipkin record, encode it with the Thrift binary protocol and publish the bytes
// on exchange "logging", route "zipkin.thrift.<trace id in base 16>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "lib/core/workers.hpp"
#include "lib/zipkin/zipkin.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::stats::tracer {

inline constexpr std::size_t SpanChanLen = 2048;

class RillRecorder : public SpanRecorder {
 public:
  // Starts `workers` worker threads (none for 0 or less). `log` receives the recorder's own
  // failures and `rill` the encoded spans; either may be absent. With no worker nothing would take
  // spans off the queue, so they are dropped at once instead of queued. Close lets the workers
  // publish for up to `close_limit`.
  RillRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<logger::RillPublisher> rill,
               std::int64_t workers,
               std::chrono::nanoseconds close_limit = std::chrono::seconds(2));
  // Stops the workers and drops what is still queued, without waiting.
  ~RillRecorder() override;
  RillRecorder(const RillRecorder&) = delete;
  RillRecorder& operator=(const RillRecorder&) = delete;

  // Queues the span, waiting while the queue is full. After Close the span is dropped.
  void RecordSpan(std::shared_ptr<Span> span) override;
  // Closes the queue and lets the workers publish the spans already queued, waiting for them up
  // to the close limit; then stops them. Spans still queued at that point are dropped
  // and their number logged at INFO. Later spans are dropped. Call it from outside the workers.
  void Close() override;
  // Body of one worker: handles spans until `ctx` ends or the queue is closed and empty.
  void Worker(const core::Context& ctx);

 private:
  struct State;
  // Stops the workers, closes the queue and drops what it holds; the number dropped.
  std::size_t Drop();
  static void RunWorker(const std::shared_ptr<State>& st, const core::Context& ctx);

  std::shared_ptr<State> state_;
  const std::chrono::nanoseconds close_limit_;
  core::WorkerGroup workers_;
};

// A running recorder with GLIMPSOR_TRACE_WORKERS workers that Close waits for up to
// GLIMPSOR_SHUTDOWN_TIMEOUT.
std::shared_ptr<RillRecorder> NewRillRecorder(const config::Settings& settings,
                                              std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<logger::RillPublisher> rill);

// The Thrift binary encoding of a Zipkin span: exactly one Span struct, no envelope. Fails only
// when a text or list is too long for the protocol's 32-bit lengths.
errors::Result<std::string> EncodeZipkinThrift(const zipkin::Span& span);

}  // namespace glimpsor::stats::tracer
