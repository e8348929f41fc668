// The Prometheus text exposition format (version 0.0.4) of a registry's values.
//
// A registry name such as "requests|ST[component:glimpsor,host:web1,kind:get,operation:image]" is
// split into the metric ("requests") and its stream tags, which become labels:
//   glimpsor_requests_total{component="glimpsor",host="web1",kind="get",operation="image"} 12
//
// Naming rule:
//   - metric name: the prefix (normally "glimpsor_") followed by the metric part with every
//     character outside [a-zA-Z0-9_:] replaced by "_";
//   - counters get the suffix "_total" (unless the name already ends with it), text metrics the
//     suffix "_info" (a gauge at 1 with the text in the label "value");
//   - label names: every character outside [a-zA-Z0-9_] replaced by "_"; a name that is empty,
//     starts with a digit or with "__" (reserved), or is "le" (the bucket bound), gets the prefix
//     "tag_"; of two tags with the same label name the first one is kept;
//   - a tag without ":" is a label with an empty value (which Prometheus reads as no label);
//   - when two metrics of different kinds would end up in one family, or one's sample names would
//     be another's, the later kind (order: counters, gauges, histograms, text) gets the kind as an
//     extra suffix ("_gauge", "_histogram", "_info").
//
// Log-linear histograms become Prometheus histograms; see Buckets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/loglinear/histogram.hpp"
#include "lib/quorvantmetrics/quorvantmetrics.hpp"

namespace quorvantmetrics::prometheus {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kPrefix = "glimpsor_";

using Labels = std::vector<std::pair<std::string, std::string>>;

// A registry name split into the sanitised metric name (prefix included, no kind suffix) and its
// labels, in tag order.
struct Name {
  std::string metric;
  Labels labels;
  friend bool operator==(const Name&, const Name&) = default;
};
Name ParseName(std::string_view name, std::string_view prefix = kPrefix);

std::string SanitiseMetricName(std::string_view metric, std::string_view prefix = kPrefix);
std::string SanitiseLabelName(std::string_view tag);
// Backslash, double quote and line feed escaped as \\, \" and \n.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers as they are, "NaN", "+Inf", "-Inf", else the shortest digits that read
// back as the same double.
std::string FormatValue(double v);

// One cumulative bucket: the number of values at or below `le`.
struct Bucket {
  double le = 0;
  std::uint64_t count = 0;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct PromHistogram {
  std::vector<Bucket> buckets;  // ascending le, without +Inf
  double sum = 0;
  std::uint64_t count = 0;  // also the +Inf bucket
};

// A log-linear histogram's bins as a Prometheus histogram. A bin of positive values (digits d,
// exponent e) holds [d/10 * 10^e, (d+1)/10 * 10^e): it gives a bucket at its upper bound and one
// at its lower bound (unless another bin's upper bound is already there), so the quantile
// interpolation stays inside the bin instead of spanning the empty bins below it. A negative bin
// holds (-(d+1)/10 * 10^e, -d/10 * 10^e] and gives buckets at those two bounds; the zero bin gives
// the bucket le="0". The NaN bin (NaN, infinities, values beyond the exponent range) counts only
// in +Inf and _count. The sum is the sum of the bins' midpoints times their counts (the bins keep
// no exact values; the zero and NaN bins add nothing).
PromHistogram Buckets(const std::vector<loglinear::Bin>& bins);

// The whole exposition: one "# TYPE" line per family, families in name order.
std::string Render(const Values& v, std::string_view prefix = kPrefix);

}  // namespace quorvantmetrics::prometheus
