/*
 * Flattens a span into one Zipkin record. BuildZipkinThrift finds the SpanImpl behind the pointer,
 * then fills the record inside the Inspect callback: identity and times first, then logs as
 * annotations, then tags as binary annotations under the lock that guards them. The record holds
 * copies and does not refer back to the span.
 */
#include "src/stats/tracer/zipkin.hpp"

#include <chrono>

#include "lib/core/json.hpp"
#include "src/stats/tracer/host.hpp"
#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/values.hpp"

namespace glimpsor::stats::tracer {
namespace {

namespace zk = zipkin;

std::int64_t Micros(opentracing::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string Cut(std::string s, int limit) {
  if (limit >= 0 && s.size() > static_cast<std::size_t>(limit)) {
    s.resize(static_cast<std::size_t>(limit));
  }
  return s;
}

zk::Bytes ToBytes(std::string_view s) {
  return zk::Bytes(s.begin(), s.end());
}

zk::BinaryAnnotation BuildBinaryAnnotation(const std::string& key, const opentracing::Value& value,
                                           int limit, std::shared_ptr<const zk::Endpoint> host) {
  zk::BinaryAnnotation a;
  a.Key = key;
  a.Host = std::move(host);
  if (auto text = TextOf(value)) {
    a.Value = ToBytes(Cut(std::string(*text), limit));
    a.AnnotationType = zk::AnnotationType::STRING;
  } else if (value.is<bool>()) {
    // A flag is one raw byte, 1 or 0, and is not subject to the limit; numbers, lists and the rest
    // go out as text below.
    a.Value = zk::Bytes{static_cast<std::uint8_t>(value.get<bool>() ? 1 : 0)};
    a.AnnotationType = zk::AnnotationType::BOOL;
  } else {
    a.Value = ToBytes(Cut(ValueText(value), limit));
    a.AnnotationType = zk::AnnotationType::STRING;
  }
  return a;
}

}  // namespace

std::string MaterializeWithJSON(const std::vector<opentracing::LogRecord::Field>& fields) {
  core::Json m = core::Json::object();
  for (const auto& [k, v] : fields)
    m[k] = FieldText(v);
  // Assignment by key merges repeated fields, the last one winning, so the size counts distinct
  // keys. A lone event of retry gives retry; with a second field n of 3 the result is
  // {"event":"retry","n":"3"}.
  if (m.size() == 1 && m.contains("event")) return m["event"].get<std::string>();
  return core::Dump(m);
}

std::optional<zk::Span> BuildZipkinThrift(const Span* span) {
  // Accepts the implementation itself or a handle around it. A null pointer fails both casts and
  // ends in nullopt.
  const auto* sp = dynamic_cast<const SpanImpl*>(span);
  if (sp == nullptr) {
    if (auto* h = dynamic_cast<const SpanHandle*>(span)) sp = h->Impl().get();
  }
  if (sp == nullptr) return std::nullopt;

  const Options& opts = sp->OwningTracer().options();
  auto local = std::make_shared<zk::Endpoint>();
  local->Ipv4 = static_cast<std::int32_t>(RecentHostIPv4());
  local->Port = 0;
  local->ServiceName = opts.Service;

  zk::Span out;
  sp->Inspect([&](const RawSpan& raw, std::int64_t) {
    out.TraceID = raw.Context.TraceID;
    out.ID = raw.Context.SpanID;
    // Zero marks a root span, whose ParentID stays unset.
    if (raw.Context.ParentSpanID != 0) out.ParentID = raw.Context.ParentSpanID;
    out.Name = raw.Operation;
    out.Timestamp = Micros(raw.Start);
    out.Duration = raw.Duration / 1000;
    out.Debug = raw.Context.Debug;

    out.Annotations.reserve(raw.Logs.size() + 2);
    for (const auto& rec : raw.Logs) {
      zk::Annotation a;
      a.Timestamp = Micros(rec.timestamp);
      a.Host = local;
      a.Value = Cut(MaterializeWithJSON(rec.fields), opts.MaxTagValueLength);
      out.Annotations.push_back(std::move(a));
    }

    // The lock stays held to the end of the callback because `component` and the loop below both
    // point into the tag map; being shared, it lets other readers in.
    std::shared_lock tags_lock(raw.Mu);
    out.BinaryAnnotations.reserve(raw.Tags.size() + 2);
    zk::BinaryAnnotation lc;
    lc.Key = std::string(zk::LOCAL_COMPONENT);
    lc.AnnotationType = zk::AnnotationType::STRING;
    lc.Host = local;
    auto component = raw.Tags.find("component");
    if (component == raw.Tags.end()) {
      lc.Value = ToBytes(opts.Service);
    } else if (auto text = TextOf(component->second)) {
      lc.Value = ToBytes(*text);
    } else {
      lc.Value = ToBytes(ValueText(component->second));
    }
    out.BinaryAnnotations.push_back(std::move(lc));
    // The component tag is written here again under its own key. These entries carry no host;
    // among the binary annotations only the lc one names the endpoint.
    for (const auto& [k, v] : raw.Tags) {
      out.BinaryAnnotations.push_back(BuildBinaryAnnotation(k, v, opts.MaxTagValueLength, nullptr));
    }
  });
  return out;
}

}  // namespace glimpsor::stats::tracer
