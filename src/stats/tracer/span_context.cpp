/*
 * Implements the copyable span context, whose baggage changes by building a new dictionary, and
 * the id text its trace and span ids share.
 */
#include "src/stats/tracer/span_context.hpp"

#include <fmt/format.h>

namespace glimpsor::stats::tracer {

void SpanContext::ForeachBaggageItem(
    std::function<bool(const std::string& key, const std::string& value)> f) const {
  // Absent baggage counts as empty; otherwise items come in key order.
  if (!Baggage) return;
  for (const auto& [k, v] : *Baggage) {
    if (!f(k, v)) return;
  }
}

std::unique_ptr<opentracing::SpanContext> SpanContext::Clone() const noexcept {
  return std::make_unique<SpanContext>(*this);
}

std::string SpanContext::ToTraceID() const noexcept {
  return FormatID(TraceID);
}
std::string SpanContext::ToSpanID() const noexcept {
  return FormatID(SpanID);
}

SpanContext SpanContext::WithBaggageItem(std::string_view key, std::string_view value) const {
  auto next = Baggage ? std::make_shared<BaggageMap>(*Baggage) : std::make_shared<BaggageMap>();
  (*next)[std::string(key)] = std::string(value);
  SpanContext out = *this;
  out.Baggage = std::move(next);
  return out;
}

std::string FormatID(std::int64_t id) {
  // Negating as unsigned avoids overflow for the lowest value, which gives "-8000000000000000";
  // -26 gives "-1a".
  if (id < 0) return fmt::format("-{:x}", 0 - static_cast<std::uint64_t>(id));
  return fmt::format("{:x}", id);
}

}  // namespace glimpsor::stats::tracer
