// The service's OpenTracing tracer.
//
// Spans carry 63-bit random ids (a root span's trace id equals its span id), keep their tags and a
// bounded ring of log records, and are handed whole to a SpanRecorder when they finish. Span
// contexts travel between processes as B3 headers through the text-map and HTTP-headers carriers.
//
//   auto rec = RillRecorder::New(log, publisher);     // see rill_recorder.hpp
//   std::shared_ptr<Tracer> t = New(rec);
//   auto parent = t->Extract(headers_reader);          // B3; nullptr or an error when absent
//   auto span = t->StartSpan("image", {opentracing::ChildOf(parent ? parent->get() : nullptr)});
//   span->SetTag("component", "glimpsor");
//   span->Finish();                                     // handed to the recorder once
#pragma once

#include <opentracing/tracer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "lib/core/context.hpp"
#include "src/stats/tracer/span_context.hpp"

namespace glimpsor::stats::tracer {

class Span;

// Receives every finished span.
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual void Close() = 0;
  // Called with the span's lock held; may wait (for queue room), and the span's other operations
  // wait meanwhile.
  virtual void RecordSpan(std::shared_ptr<Span> span) = 0;
};

// The tracer's span as recorders and callers see it: the OpenTracing span plus its operation name
// and start instant, and the logging forms that have no OpenTracing C++ counterpart.
class Span : public opentracing::Span {
 public:
  virtual std::string Operation() const = 0;
  virtual opentracing::SystemTime Start() const = 0;

  // One record {"event": event}, stamped now.
  virtual void LogEvent(std::string_view event) noexcept = 0;
  // One record {"event": event, "payload": payload}, stamped now.
  virtual void LogEventWithPayload(std::string_view event,
                                   const opentracing::Value& payload) noexcept = 0;
  // Alternating keys (text) and values, stamped now. An odd count or a key that is not text logs
  // instead {"error": <what is wrong>, "function": "LogKV"}.
  virtual void LogKV(std::initializer_list<opentracing::Value> alternating) noexcept = 0;
};

struct Options {
  std::shared_ptr<SpanRecorder> Recorder;  // receives every finished span; may be absent
  bool TrimUnsampledSpans = false;         // an unsampled span keeps no tags, logs or baggage
  bool DropAllLogs = false;                // no log record is kept
  int MaxLogsPerSpan = 100;                // size of the log ring; 0 means unlimited
  int MaxTagValueLength = 65535;           // byte limit of tag and log values in Zipkin records
  std::string Service = "glimpsor";        // service name of the local Zipkin endpoint
  std::function<bool(std::int64_t trace_id)> ShouldSample;  // sampling of new traces; always true
};

// The options above, with no recorder.
Options DefaultOptions();

class Tracer : public opentracing::Tracer, public std::enable_shared_from_this<Tracer> {
 public:
  // Prefer New; a tracer must be owned by a shared_ptr (its spans keep it alive).
  explicit Tracer(Options opts);

  const Options& options() const { return opts_; }

  std::unique_ptr<opentracing::Span> StartSpanWithOptions(
      opentracing::string_view operation_name,
      const opentracing::StartSpanOptions& options) const noexcept override;

  using opentracing::Tracer::Extract;
  using opentracing::Tracer::Inject;

  // Binary format: accepted, writes nothing.
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     std::ostream& writer) const override;
  // B3 headers (lower-case names; an HTTP-headers carrier may capitalise them its way).
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& writer) const override;
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& writer) const override;
  // Custom carriers: unsupported_format_error.
  opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::CustomCarrierWriter& writer) const override;

  // Binary format: no context and no error.
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      std::istream& reader) const override;
  // B3 headers: span_context_corrupted_error or key_not_found_error when they are unusable.
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& reader) const override;
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override;
  // Custom carriers: unsupported_format_error.
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::CustomCarrierReader& reader) const override;

 private:
  Options opts_;
};

// A tracer with DefaultOptions() that records finished spans into `recorder`.
std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder);

// The identity behind a context made by this tracer (a SpanContext, or the live context of one of
// its spans); nullopt for a context of another implementation.
std::optional<SpanContext> OwnContext(const opentracing::SpanContext& sc);

// A random non-negative 63-bit id from this thread's generator (seeded from the system's random
// source when the thread first asks).
std::int64_t RandomID();

// Extraction and injection with a format the tracer does not support.
const std::error_category& tracer_error_category();
extern const std::error_code unsupported_format_error;

// The request's span in a core::Context.
core::Context ContextWithSpan(const core::Context& parent, std::shared_ptr<opentracing::Span> span);
// The span stored by ContextWithSpan in `ctx` or an ancestor; nullptr when there is none.
std::shared_ptr<opentracing::Span> SpanFromContext(const core::Context& ctx);

}  // namespace glimpsor::stats::tracer
