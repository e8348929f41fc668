// SpanContext: the identity of a span, passed by value and across processes.
#pragma once

#include <opentracing/span.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace glimpsor::stats::tracer {

// Baggage items. A dictionary is never changed once a context holds it: adding an item makes a new
// one, so contexts can be copied and read without locks.
using BaggageMap = std::map<std::string, std::string>;

class SpanContext : public opentracing::SpanContext {
 public:
  std::int64_t TraceID = 0;       // 0 means no trace
  std::int64_t ParentSpanID = 0;  // the parent of the span this context names; 0 for none
  std::int64_t SpanID = 0;
  bool Sampled = false;
  bool Debug = false;                         // never set by this system
  std::shared_ptr<const BaggageMap> Baggage;  // may be absent

  // Calls `f` with each baggage item until it answers false.
  void ForeachBaggageItem(
      std::function<bool(const std::string& key, const std::string& value)> f) const override;
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override;
  // The trace and span ids as signed base-16 text ("1a", "-5").
  std::string ToTraceID() const noexcept override;
  std::string ToSpanID() const noexcept override;

  // A copy whose baggage is a new dictionary with all old items plus this one (replacing an item
  // of the same key).
  SpanContext WithBaggageItem(std::string_view key, std::string_view value) const;
};

// Signed base-16 text with lower-case digits, no leading zeros and "-" before a negative value.
std::string FormatID(std::int64_t id);

}  // namespace glimpsor::stats::tracer
