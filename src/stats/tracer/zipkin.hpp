// Conversion of finished spans into Zipkin version 1 records.
#pragma once

#include <opentracing/span.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/zipkin/zipkin.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::stats::tracer {

// The Zipkin record of a span of this tracer; nullopt for an absent span or one of another
// implementation. Every span is a local span: a local endpoint (HostIPv4(), port 0, the Service
// option), one annotation per log record, an "lc" binary annotation naming the component (the
// "component" tag, else the service) and one binary annotation per tag; text values are cut to
// MaxTagValueLength bytes. Timestamp and duration are in microseconds, truncated.
std::optional<zipkin::Span> BuildZipkinThrift(const Span* span);

// The text of one log record: the "event" field's text alone when it is the only field, otherwise
// a compact JSON object of all fields as text, keys sorted ("<", ">", "&" escaped).
std::string MaterializeWithJSON(const std::vector<opentracing::LogRecord::Field>& fields);

}  // namespace glimpsor::stats::tracer
