// Prometheus text exposition of a registry's values.
#include "lib/quorvantmetrics/prometheus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <type_traits>
#include <variant>

namespace quorvantmetrics::prometheus {
namespace {

// Plain ASCII ranges, unlike std::isalpha, do not depend on the locale and accept negative char
// values.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The double nearest to digits * 10^exp, read from its decimal text so that it is rounded once.
double Decimal(long long digits, int exp) {
  // 12 and -1 give "12e-1", read as 1.2. The text has no decimal point, so the locale's choice of
  // one does not matter.
  std::string text = fmt::format("{}e{}", digits, exp);
  return std::strtod(text.c_str(), nullptr);
}

// Has to be tested before BoundsOf, which would take this pair for an ordinary negative bin from
// -0.2 to -0.1.
bool IsNaNBin(const loglinear::Bin& b) {
  return b.val == -1 && b.exp == 0;
}

struct Bounds {
  double lower = 0;
  double upper = 0;
  double mid = 0;
};

// The interval a regular bin or the zero bin stands for (see Buckets).
Bounds BoundsOf(const loglinear::Bin& b) {
  // The zero bin has no width; Buckets relies on lower == upper here to leave out a separate
  // lower-bound bucket.
  if (b.val == 0) return {};
  long long d = b.val < 0 ? -b.val : b.val;
  // d/10 * 10^e = d * 10^(e-1); the midpoint (d + 0.5) * 10^(e-1) = (10d + 5) * 10^(e-2).
  double lo = Decimal(d, b.exp - 1);
  // Value 12 with exponent 0 gives 1.2, 1.3 and a midpoint of 1.25. Neighbouring bins get the
  // identical double for their shared bound, also across a power of ten (100e-1 and 10e0), and the
  // comparisons in Buckets depend on that.
  double hi = Decimal(d + 1, b.exp - 1);
  double mid = Decimal(10 * d + 5, b.exp - 2);
  if (b.val > 0) return {lo, hi, mid};
  // Mirroring swaps the ends: value -12 with exponent 0 gives -1.3 to -1.2.
  return {-hi, -lo, -mid};
}

std::string GaugeText(const Gauge& g) {
  return std::visit(
      [](auto v) -> std::string {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NaN";
        } else if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint>) {
          return std::to_string(v.v);
        } else if constexpr (std::is_floating_point_v<T>) {
          return FormatValue(static_cast<double>(v));
        } else {
          // Widening by signedness keeps the value as it is: an int8_t of -5 prints "-5", and a
          // large uint64_t does not turn negative.
          return std::to_string(
              static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(
                  v));
        }
      },
      g);
}

// Label names are written unescaped, so they must have been through SanitiseLabelName or be fixed
// names such as "le".
std::string LabelText(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += EscapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
  return out;
}

// The first label of a name wins, because a sample may not repeat a label name. A tag cannot block
// the bucket bound, as SanitiseLabelName turns "le" into "tag_le".
Labels With(Labels labels, std::string name, std::string value) {
  for (const auto& [k, v] : labels) {
    if (k == name) return labels;
  }
  labels.emplace_back(std::move(name), std::move(value));
  return labels;
}

// Families of samples by name; guards against two kinds sharing a name.
class Exposition {
 public:
  // The family name for a metric of `type` whose base name is `base`; its samples are the family
  // name plus each of `suffixes`. Renames with "_<kind>" while another family owns any of them.
  struct Slot {
    // The text reference points into a std::map node, so it stays valid when later calls add
    // families.
    std::string name;
    std::string& text;
  };
  Slot Family(const std::string& base, const std::string& type, std::string_view kind,
              const std::vector<std::string_view>& suffixes) {
    std::string name = base;
    // The kind is appended again for as long as there is a clash: "x", "x_gauge", "x_gauge_gauge".
    // Finitely many names are taken, so the loop ends.
    while (!Fits(name, type, suffixes))
      name += fmt::format("_{}", kind);
    // Claims the sample names as well as the family name, so that a later family cannot produce
    // one of them.
    for (auto s : suffixes)
      owner_[name + std::string(s)] = name;
    // Registry names that differ just in their tags land in one family; the TYPE line is written
    // for the first of them and the samples follow it.
    auto [it, fresh] = families_.try_emplace(name);
    if (fresh) {
      it->second.type = type;
      it->second.text = fmt::format("# TYPE {} {}\n", name, type);
    }
    return {name, it->second.text};
  }

  std::string Text() const {
    std::string out;
    for (const auto& [name, f] : families_)
      out += f.text;
    return out;
  }

 private:
  bool Fits(const std::string& name, const std::string& type,
            const std::vector<std::string_view>& suffixes) const {
    if (auto it = families_.find(name); it != families_.end() && it->second.type != type) {
      return false;
    }
    // If a gauge already owns "lat_count", a histogram "lat" does not fit, since its own count
    // sample would have that name, and it becomes "lat_histogram".
    for (auto s : suffixes) {
      auto it = owner_.find(name + std::string(s));
      if (it != owner_.end() && it->second != name) return false;
    }
    return true;
  }

  struct FamilyText {
    std::string type;
    std::string text;
  };
  std::map<std::string, FamilyText> families_;
  std::map<std::string, std::string> owner_;  // sample name -> family name
};

}  // namespace

std::string SanitiseMetricName(std::string_view metric, std::string_view prefix) {
  // The prefix is taken unchanged. Replacement works byte by byte, so a two-byte UTF-8 character
  // becomes two underscores.
  std::string out(prefix);
  for (char c : metric)
    out += IsAlpha(c) || IsDigit(c) || c == '_' || c == ':' ? c : '_';
  // With an empty prefix the first character must not be a digit.
  if (out.empty() || IsDigit(out.front())) out.insert(out.begin(), '_');
  return out;
}

std::string SanitiseLabelName(std::string_view tag) {
  std::string out;
  for (char c : tag)
    out += IsAlpha(c) || IsDigit(c) || c == '_' ? c : '_';
  // For example "le" becomes "tag_le", "__x" becomes "tag___x" and an empty name "tag_".
  if (out.empty() || IsDigit(out.front()) || out.starts_with("__") || out == "le") {
    out.insert(0, "tag_");
  }
  return out;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

Name ParseName(std::string_view name, std::string_view prefix) {
  Name n;
  std::string_view metric = name;
  std::string_view tags;
  // Without a closing "]" the whole name is the metric, and its "|" and "[" turn into underscores.
  if (auto at = name.find("|ST["); at != std::string_view::npos && name.ends_with("]")) {
    metric = name.substr(0, at);
    // Skips the four characters of "|ST[" and drops the final "]": for "a|ST[b:c]", at is 1, the
    // size 9, and the three characters from 5 are "b:c".
    tags = name.substr(at + 4, name.size() - at - 5);
  }
  n.metric = SanitiseMetricName(metric, prefix);
  while (!tags.empty()) {
    std::size_t comma = tags.find(',');
    std::string_view tag = tags.substr(0, comma);
    tags = comma == std::string_view::npos ? std::string_view() : tags.substr(comma + 1);
    // The first colon separates, so "url:a:b" gives the label url with the value "a:b".
    std::size_t colon = tag.find(':');
    std::string key = SanitiseLabelName(tag.substr(0, colon));
    std::string value(colon == std::string_view::npos ? std::string_view() : tag.substr(colon + 1));
    n.labels = With(std::move(n.labels), std::move(key), std::move(value));
  }
  return n;
}

PromHistogram Buckets(const std::vector<loglinear::Bin>& bins) {
  PromHistogram h;
  // Regular and zero bins with their intervals, ascending (bins do not overlap).
  std::vector<std::pair<Bounds, std::uint64_t>> spans;
  for (const auto& b : bins) {
    // Counted before the NaN bin is skipped, so the total, used for +Inf, can exceed the last
    // bucket.
    h.count += b.count;
    if (IsNaNBin(b) || std::isnan(b.Value())) continue;
    Bounds bd = BoundsOf(b);
    spans.emplace_back(bd, b.count);
    h.sum += bd.mid * static_cast<double>(b.count);
  }
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.first.upper < b.first.upper; });
  std::uint64_t below = 0;
  // Bins 1.2 to 1.3 with 3 values and 1.5 to 1.6 with 2 give the cumulative buckets 1.2:0, 1.3:3,
  // 1.5:3, 1.6:5. Had the second bin begun at 1.3, no bucket would be added for its lower bound.
  for (const auto& [bd, count] : spans) {
    // The lower bound holds everything below this bin, unless the previous bucket is already it.
    if (bd.lower < bd.upper && (h.buckets.empty() || h.buckets.back().le < bd.lower)) {
      h.buckets.push_back({bd.lower, below});
    }
    below += count;
    // A bin listed twice adds to the bucket already there instead of repeating its le.
    if (!h.buckets.empty() && h.buckets.back().le == bd.upper) {
      h.buckets.back().count = below;
    } else {
      h.buckets.push_back({bd.upper, below});
    }
  }
  return h;
}

std::string Render(const Values& v, std::string_view prefix) {
  Exposition out;
  for (const auto& [name, n] : v.Counters) {
    Name p = ParseName(name, prefix);
    // Removes an existing "_total" so the suffix is not doubled: "requests" and "requests_total"
    // end in the same family.
    std::string base =
        p.metric.ends_with("_total") ? p.metric.substr(0, p.metric.size() - 6) : p.metric;
    // A counter family is named with its "_total" in this version of the format.
    auto f = out.Family(base + "_total", "counter", "counter", {""});
    f.text += fmt::format("{}{} {}\n", f.name, LabelText(p.labels), n);
  }
  for (const auto& [name, g] : v.Gauges) {
    Name p = ParseName(name, prefix);
    auto f = out.Family(p.metric, "gauge", "gauge", {""});
    f.text += fmt::format("{}{} {}\n", f.name, LabelText(p.labels), GaugeText(g));
  }
  for (const auto& [name, bins] : v.Histograms) {
    Name p = ParseName(name, prefix);
    // The empty suffix claims the bare family name too, although no histogram sample is written
    // under it.
    auto f = out.Family(p.metric, "histogram", "histogram", {"", "_bucket", "_sum", "_count"});
    std::string& text = f.text;
    const std::string& family = f.name;
    PromHistogram h = Buckets(bins);
    for (const auto& b : h.buckets) {
      text += fmt::format("{}_bucket{} {}\n", family,
                          LabelText(With(p.labels, "le", FormatValue(b.le))), b.count);
    }
    // Buckets leaves +Inf out, so it is added here with the same number as _count, as the format
    // requires.
    text +=
        fmt::format("{}_bucket{} {}\n", family, LabelText(With(p.labels, "le", "+Inf")), h.count);
    text += fmt::format("{}_sum{} {}\n", family, LabelText(p.labels), FormatValue(h.sum));
    text += fmt::format("{}_count{} {}\n", family, LabelText(p.labels), h.count);
  }
  for (const auto& [name, s] : v.Text) {
    Name p = ParseName(name, prefix);
    auto f = out.Family(p.metric + "_info", "gauge", "info", {""});
    f.text += fmt::format("{}{} 1\n", f.name, LabelText(With(p.labels, "value", s)));
  }
  return out.Text();
}

}  // namespace quorvantmetrics::prometheus
