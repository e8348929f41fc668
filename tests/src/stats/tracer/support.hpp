// Shared pieces of the tracer tests.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::testing {

// Keeps every span handed to it, in order. The spans keep their tracer and so this recorder
// alive: Close drops them, the way the real recorder does.
class CollectingRecorder : public stats::tracer::SpanRecorder {
 public:
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    spans_.clear();
  }
  void RecordSpan(std::shared_ptr<stats::tracer::Span> span) override {
    std::lock_guard lock(mu_);
    if (!closed_) spans_.push_back(std::move(span));
  }
  std::vector<std::shared_ptr<stats::tracer::Span>> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<stats::tracer::Span>> spans_;
};

inline const stats::tracer::SpanImpl& Impl(const opentracing::Span& s) {
  if (auto* h = dynamic_cast<const stats::tracer::SpanHandle*>(&s)) return *h->Impl();
  return dynamic_cast<const stats::tracer::SpanImpl&>(s);
}

// A copy of the span's identity.
inline stats::tracer::SpanContext Ctx(const opentracing::Span& s) {
  return *stats::tracer::OwnContext(s.context());
}

// A copy of the span's logs.
inline std::vector<opentracing::LogRecord> Logs(const opentracing::Span& s) {
  return Impl(s).Inspect([](const stats::tracer::RawSpan& r, std::int64_t) { return r.Logs; });
}

inline std::map<std::string, opentracing::Value> Tags(const opentracing::Span& s) {
  return Impl(s).Inspect([](const stats::tracer::RawSpan& r, std::int64_t) {
    std::shared_lock lock(r.Mu);
    return r.Tags;
  });
}

}  // namespace glimpsor::testing
