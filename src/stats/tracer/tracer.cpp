/*
 * Starts spans, carries their contexts across process boundaries and keeps the current span in a
 * core::Context. StartSpanWithOptions settles the start times, continues the first reference's
 * trace or opens a new one, then wraps a shared SpanImpl in the handle the caller owns. OwnContext
 * turns a foreign-typed context reference into this tracer's own value, for both starting and
 * injecting. Text-map and HTTP-headers carriers go through the B3 functions, while binary carriers
 * succeed without data and custom ones are refused.
 */
#include "src/stats/tracer/tracer.hpp"

#include <chrono>
#include <random>

#include "lib/core/random.hpp"
#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/values.hpp"

namespace glimpsor::stats::tracer {
namespace {

class TracerErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "glimpsor.tracer"; }
  std::string message(int code) const override {
    return code == 1 ? "unsupported format" : "unknown tracer error";
  }
};

// Being local to this source file, this key type cannot be named elsewhere, so the span is reached
// only through the two context functions below.
struct SpanKey {};

}  // namespace

const std::error_category& tracer_error_category() {
  // Error categories are compared by address, so there must be one instance; building it on first
  // call also has it ready when the constant below is initialised.
  static const TracerErrorCategory category;
  return category;
}

const std::error_code unsupported_format_error(1, tracer_error_category());

std::int64_t RandomID() {
  // An engine per thread, seeded from the system's random source when the thread first asks: the
  // threads that start spans share no lock for it, and instances started in the same instant (or
  // two threads of one) write different ids.
  thread_local std::mt19937_64 engine = core::SeededEngine();
  // The shift clears the sign bit: a draw with all 64 bits set becomes the largest int64 value,
  // never a negative id.
  return static_cast<std::int64_t>(engine() >> 1);
}

Options DefaultOptions() {
  Options o;
  o.ShouldSample = [](std::int64_t) { return true; };
  return o;
}

std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder) {
  Options o = DefaultOptions();
  o.Recorder = std::move(recorder);
  return std::make_shared<Tracer>(std::move(o));
}

Tracer::Tracer(Options opts) : opts_(std::move(opts)) {
  // StartSpanWithOptions calls this without a check and is noexcept, so an empty function there
  // would end the process.
  if (!opts_.ShouldSample) opts_.ShouldSample = [](std::int64_t) { return true; };
}

std::optional<SpanContext> OwnContext(const opentracing::SpanContext& sc) {
  if (auto* own = dynamic_cast<const SpanContext*>(&sc)) return *own;
  if (auto* live = dynamic_cast<const LiveSpanContext*>(&sc)) return live->Snapshot();
  return std::nullopt;
}

std::unique_ptr<opentracing::Span> Tracer::StartSpanWithOptions(
    opentracing::string_view operation_name,
    const opentracing::StartSpanOptions& options) const noexcept {
  using opentracing::SteadyClock;
  using opentracing::SystemClock;
  opentracing::SystemTime start = options.start_system_timestamp;
  opentracing::SteadyTime start_steady = options.start_steady_timestamp;
  // A default-constructed time point means the caller gave none. If just one clock is given, the
  // other is derived from it: a steady start five seconds ago yields a wall-clock start five
  // seconds ago.
  const bool no_system = start == opentracing::SystemTime();
  const bool no_steady = start_steady == opentracing::SteadyTime();
  if (no_system && no_steady) {
    start = SystemClock::now();
    start_steady = SteadyClock::now();
  } else if (no_system) {
    start = opentracing::convert_time_point<SystemClock>(start_steady);
  } else if (no_steady) {
    start_steady = opentracing::convert_time_point<SteadyClock>(start);
  }

  SpanContext ctx;
  // Only the first reference counts (child-of and follows-from alike). A context of another
  // implementation cannot be continued: the span then starts a new trace.
  if (!options.references.empty() && options.references.front().second != nullptr) {
    if (auto ref = OwnContext(*options.references.front().second)) {
      ctx.TraceID = ref->TraceID;
      ctx.SpanID = RandomID();
      ctx.Sampled = ref->Sampled;
      ctx.ParentSpanID = ref->SpanID;
      // The dictionary is shared, not copied, which is sound because a held dictionary never
      // changes.
      if (ref->Baggage && !ref->Baggage->empty()) ctx.Baggage = ref->Baggage;
    }
  }
  // Also reached when the reference itself has trace id 0; its baggage is then kept, but ids and
  // sampling are replaced.
  if (ctx.TraceID == 0) {
    // A new trace: its root span has the trace's id and no parent.
    ctx.TraceID = ctx.SpanID = RandomID();
    // Such a reference with span id 7 has just set this to 7, and a root must have no parent.
    ctx.ParentSpanID = 0;
    ctx.Sampled = opts_.ShouldSample(ctx.TraceID);
  }

  std::map<std::string, opentracing::Value> tags;
  // When a key is repeated, the last value wins.
  for (const auto& [k, v] : options.tags)
    tags[k] = OwnValue(v);

  // shared_from_this throws unless a shared_ptr owns the tracer, which would terminate here.
  auto impl =
      std::make_shared<SpanImpl>(shared_from_this(), std::move(ctx), std::string(operation_name),
                                 start, start_steady, std::move(tags));
  return std::make_unique<SpanHandle>(std::move(impl));
}

opentracing::expected<void> Tracer::Inject(const opentracing::SpanContext&, std::ostream&) const {
  return {};
}

opentracing::expected<void> Tracer::Inject(const opentracing::SpanContext& sc,
                                           const opentracing::TextMapWriter& writer) const {
  auto own = OwnContext(sc);
  if (!own) return opentracing::make_unexpected(opentracing::invalid_span_context_error);
  return InjectB3(*own, writer);
}

opentracing::expected<void> Tracer::Inject(const opentracing::SpanContext& sc,
                                           const opentracing::HTTPHeadersWriter& writer) const {
  // The cast selects the text-map overload; without it this function would call itself forever.
  return Inject(sc, static_cast<const opentracing::TextMapWriter&>(writer));
}

opentracing::expected<void> Tracer::Inject(const opentracing::SpanContext&,
                                           const opentracing::CustomCarrierWriter&) const {
  return opentracing::make_unexpected(unsupported_format_error);
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    std::istream&) const {
  // This is a success holding a null pointer, so callers must test the pointer too.
  return std::unique_ptr<opentracing::SpanContext>();
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    const opentracing::TextMapReader& reader) const {
  return ExtractB3(reader);
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    const opentracing::HTTPHeadersReader& reader) const {
  return ExtractB3(reader);
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    const opentracing::CustomCarrierReader&) const {
  return opentracing::make_unexpected(unsupported_format_error);
}

core::Context ContextWithSpan(const core::Context& parent,
                              std::shared_ptr<opentracing::Span> span) {
  return core::Context::WithValue(parent, SpanKey{}, std::move(span));
}

std::shared_ptr<opentracing::Span> SpanFromContext(const core::Context& ctx) {
  const std::any* v = ctx.Value(SpanKey{});
  if (v == nullptr) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and it needs
  // the exact type ContextWithSpan stored.
  auto* sp = std::any_cast<std::shared_ptr<opentracing::Span>>(v);
  return sp ? *sp : nullptr;
}

}  // namespace glimpsor::stats::tracer
