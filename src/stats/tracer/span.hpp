// The tracer's span and its recorded state.
//
// A span lives in a SpanImpl shared between the caller's handle (the unique_ptr StartSpan returns)
// and the recorder, which receives it when it finishes; dropping an unfinished handle finishes it.
#pragma once

#include <opentracing/span.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/stats/tracer/span_context.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::stats::tracer {

// The recorded span. `Tags` is guarded by `Mu`; everything else by the owning span's mutex.
struct RawSpan {
  mutable std::shared_mutex Mu;
  SpanContext Context;
  std::int64_t ParentSpanID = 0;  // equal to Context.ParentSpanID
  std::string Operation;
  opentracing::SystemTime Start;        // wall clock
  opentracing::SteadyTime StartSteady;  // monotonic reading of the same instant
  std::int64_t Duration = -1;           // nanoseconds; -1 while the span runs
  std::map<std::string, opentracing::Value> Tags;
  std::vector<opentracing::LogRecord> Logs;
};

class SpanImpl;

// The context of a running span, read live: baggage and sampling can still change.
class LiveSpanContext : public opentracing::SpanContext {
 public:
  explicit LiveSpanContext(const SpanImpl& span) : span_(span) {}
  void ForeachBaggageItem(
      std::function<bool(const std::string& key, const std::string& value)> f) const override;
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override;
  std::string ToTraceID() const noexcept override;
  std::string ToSpanID() const noexcept override;
  tracer::SpanContext Snapshot() const;

 private:
  const SpanImpl& span_;
};

class SpanImpl final : public Span, public std::enable_shared_from_this<SpanImpl> {
 public:
  SpanImpl(std::shared_ptr<const Tracer> tracer, tracer::SpanContext ctx, std::string operation,
           opentracing::SystemTime start, opentracing::SteadyTime start_steady,
           std::map<std::string, opentracing::Value> tags);

  void FinishWithOptions(const opentracing::FinishSpanOptions& opts) noexcept override;
  void SetOperationName(opentracing::string_view name) noexcept override;
  void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override;
  void SetBaggageItem(opentracing::string_view key,
                      opentracing::string_view value) noexcept override;
  std::string BaggageItem(opentracing::string_view key) const noexcept override;
  // Stamped now.
  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override;
  // Stamped with `timestamp`, or now when it is the zero instant.
  void Log(opentracing::SystemTime timestamp,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override;
  void Log(opentracing::SystemTime timestamp,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>&
               fields) noexcept override;
  void LogEvent(std::string_view event) noexcept override;
  void LogEventWithPayload(std::string_view event,
                           const opentracing::Value& payload) noexcept override;
  void LogKV(std::initializer_list<opentracing::Value> alternating) noexcept override;
  const opentracing::SpanContext& context() const noexcept override { return live_; }
  const opentracing::Tracer& tracer() const noexcept override { return *tracer_; }
  std::string Operation() const override;
  opentracing::SystemTime Start() const override { return raw_.Start; }

  const Tracer& OwningTracer() const { return *tracer_; }
  bool Finished() const;
  // Calls f(raw, numDroppedLogs) with the span's mutex held: a consistent view of a finished span
  // for its readers. The tags additionally need raw.Mu (shared).
  template <class F>
  decltype(auto) Inspect(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const RawSpan&>(raw_), num_dropped_logs_);
  }

 private:
  friend class LiveSpanContext;

  bool Trimmed() const;  // with mu_ held
  // Adds a record by the ring rule; with mu_ held.
  void AppendLog(opentracing::LogRecord rec);
  void AddLog(opentracing::SystemTime timestamp, std::vector<opentracing::LogRecord::Field> fields);

  mutable std::mutex mu_;
  std::int64_t num_dropped_logs_ = 0;
  bool finished_ = false;
  std::shared_ptr<const Tracer> tracer_;
  RawSpan raw_;
  LiveSpanContext live_{*this};
};

// What StartSpan hands out: a handle to the shared span that finishes it when dropped unfinished.
class SpanHandle final : public Span {
 public:
  explicit SpanHandle(std::shared_ptr<SpanImpl> impl) : impl_(std::move(impl)) {}
  ~SpanHandle() override;

  void FinishWithOptions(const opentracing::FinishSpanOptions& opts) noexcept override {
    impl_->FinishWithOptions(opts);
  }
  void SetOperationName(opentracing::string_view name) noexcept override {
    impl_->SetOperationName(name);
  }
  void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override {
    impl_->SetTag(key, value);
  }
  void SetBaggageItem(opentracing::string_view key,
                      opentracing::string_view value) noexcept override {
    impl_->SetBaggageItem(key, value);
  }
  std::string BaggageItem(opentracing::string_view key) const noexcept override {
    return impl_->BaggageItem(key);
  }
  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override {
    impl_->Log(fields);
  }
  void Log(opentracing::SystemTime timestamp,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
               fields) noexcept override {
    impl_->Log(timestamp, fields);
  }
  void Log(opentracing::SystemTime timestamp,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>&
               fields) noexcept override {
    impl_->Log(timestamp, fields);
  }
  void LogEvent(std::string_view event) noexcept override { impl_->LogEvent(event); }
  void LogEventWithPayload(std::string_view event,
                           const opentracing::Value& payload) noexcept override {
    impl_->LogEventWithPayload(event, payload);
  }
  void LogKV(std::initializer_list<opentracing::Value> alternating) noexcept override {
    impl_->LogKV(alternating);
  }
  const opentracing::SpanContext& context() const noexcept override { return impl_->context(); }
  const opentracing::Tracer& tracer() const noexcept override { return impl_->tracer(); }
  std::string Operation() const override { return impl_->Operation(); }
  opentracing::SystemTime Start() const override { return impl_->Start(); }

  const std::shared_ptr<SpanImpl>& Impl() const { return impl_; }

 private:
  std::shared_ptr<SpanImpl> impl_;
};

}  // namespace glimpsor::stats::tracer
