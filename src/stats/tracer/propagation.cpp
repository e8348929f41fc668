/*
 * Writes a span context into text carriers as B3 headers and reads it back. InjectB3 hands the
 * ids, the sampled flag and the baggage to a writer; ExtractB3 walks a reader's keys, gathers the
 * known ones and accepts the context only when enough B3 fields were found. Of the two carriers at
 * the end, one stores keys exactly as given and the other treats names without regard to letter
 * case.
 */
#include "src/stats/tracer/propagation.hpp"

#include <limits>

#include "lib/core/text.hpp"

namespace glimpsor::stats::tracer {
namespace {

constexpr std::string_view kTraceID = "x-b3-traceid";
constexpr std::string_view kSpanID = "x-b3-spanid";
constexpr std::string_view kParentSpanID = "x-b3-parentspanid";
constexpr std::string_view kSampled = "x-b3-sampled";
constexpr std::string_view kBaggagePrefix = "baggage-";
// The three ids and the sampled flag count towards this; baggage does not.
constexpr int kRequiredFields = 4;

std::string_view SV(opentracing::string_view s) {
  return {s.data(), s.size()};
}
opentracing::string_view OV(std::string_view s) {
  return {s.data(), s.size()};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only; nullopt on anything else, on no digits or above `limit`.
std::optional<std::uint64_t> ParseHexDigits(std::string_view s, std::uint64_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    // Tests v * 16 + d against the limit without overflowing. With a limit of 255, v = 15 and d =
    // 15 pass (240 / 16 = 15) and give 255, while v = 16 and d = 0 are refused.
    if (v > (limit - static_cast<std::uint64_t>(d)) / 16) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> ParseSignedHex(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: "-8000000000000000" gives the lowest int64, but the
  // same digits without the sign are refused.
  auto mag = ParseHexDigits(s, neg ? kMax + 1 : kMax);
  if (!mag) return std::nullopt;
  // Negated while unsigned, because a magnitude of 2^63 has no positive int64 to negate.
  return neg ? static_cast<std::int64_t>(0 - *mag) : static_cast<std::int64_t>(*mag);
}

std::optional<std::uint64_t> ParseUnsignedHex(std::string_view s) {
  return ParseHexDigits(s, std::numeric_limits<std::uint64_t>::max());
}

opentracing::expected<void> InjectB3(const SpanContext& sc,
                                     const opentracing::TextMapWriter& writer) {
  for (auto [key, id] : {std::pair{kTraceID, sc.TraceID}, std::pair{kParentSpanID, sc.ParentSpanID},
                         std::pair{kSpanID, sc.SpanID}}) {
    auto r = writer.Set(OV(key), FormatID(id));
    // The first failed Set ends the call; pairs written before it stay in the carrier.
    if (!r) return r;
  }
  if (sc.Sampled) {
    auto r = writer.Set(OV(kSampled), "1");
    if (!r) return r;
  }
  // The baggage pointer may be null.
  if (sc.Baggage) {
    for (const auto& [k, v] : *sc.Baggage) {
      auto r = writer.Set(std::string(kBaggagePrefix) + k, v);
      if (!r) return r;
    }
  }
  return {};
}

namespace {

// Whether `a` starts with `lower` (lower-case text), ignoring ASCII case.
bool SameText(std::string_view a, std::string_view lower) {
  return a.size() >= lower.size() && core::EqualFold(a.substr(0, lower.size()), lower);
}

// True for the keys extraction reads: the four B3 names in any letter case and baggage keys.
bool IsB3Key(std::string_view k) {
  for (std::string_view known : {kTraceID, kSpanID, kParentSpanID, kSampled}) {
    // Equal sizes turn the prefix test into a whole-name match, so "x-b3-traceid2" is not taken
    // for the trace id.
    if (k.size() == known.size() && SameText(k, known)) return true;
  }
  return SameText(k, kBaggagePrefix);
}

}  // namespace

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> ExtractB3(
    const opentracing::TextMapReader& reader) {
  auto out = std::make_unique<SpanContext>();
  BaggageMap baggage;
  int found = 0;
  auto corrupted = [] {
    return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
  };
  auto r = reader.ForeachKey(
      [&](opentracing::string_view k, opentracing::string_view v) -> opentracing::expected<void> {
        // Only the known names (and the baggage prefix) are looked at; any other key is passed
        // over without being copied.
        const std::string_view raw = SV(k);
        if (!IsB3Key(raw)) return {};
        const std::string key = core::Lower(raw);
        const std::string_view value = SV(v);
        if (key == kTraceID || key == kSpanID || key == kParentSpanID) {
          // Ids are signed: "-1" is read as -1, while "ffffffffffffffff" is out of range and ends
          // the extraction as corrupted.
          auto id = ParseSignedHex(value);
          if (!id) return corrupted();
          (key == kTraceID ? out->TraceID : key == kSpanID ? out->SpanID : out->ParentSpanID) = *id;
          ++found;
        } else if (key == kSampled) {
          // Boolean words are tried first, then a hex number, where anything but zero means
          // sampled.
          if (auto b = core::ParseBool(value)) {
            out->Sampled = *b;
          } else if (auto n = ParseUnsignedHex(value)) {
            out->Sampled = *n != 0;
          } else {
            return corrupted();
          }
          ++found;
        } else if (key.starts_with(kBaggagePrefix)) {
          // The key is already in lower case, so "Baggage-UserID" is stored as "userid", and of
          // two names differing only in case the later value wins.
          baggage[key.substr(kBaggagePrefix.size())] = std::string(value);
        }
        return {};
      });
  if (!r) return opentracing::make_unexpected(r.error());
  // No field at all means that no trace was sent, even if baggage was; one to three mean a damaged
  // context. Callers can tell the two apart by the error.
  if (found < kRequiredFields) {
    return opentracing::make_unexpected(found == 0 ? opentracing::key_not_found_error
                                                   : opentracing::span_context_corrupted_error);
  }
  // Set even when no baggage arrived, so an extracted context holds an empty map and not a null
  // pointer.
  out->Baggage = std::make_shared<const BaggageMap>(std::move(baggage));
  return std::unique_ptr<opentracing::SpanContext>(std::move(out));
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start and after each "-", and lowered elsewhere: "x-b3-traceid"
    // becomes "X-B3-Traceid".
    c = upper ? core::Upper(c) : core::Lower(c);
    upper = c == '-';
  }
  return out;
}

opentracing::expected<void> TextMapCarrier::Set(opentracing::string_view key,
                                                opentracing::string_view value) const {
  // Setting the same key again replaces its value.
  pairs_[std::string(key)] = std::string(value);
  return {};
}

opentracing::expected<opentracing::string_view> HTTPHeadersCarrier::LookupKey(
    opentracing::string_view key) const {
  for (const auto& [name, value] : pairs_) {
    // The first match wins. The result points into the stored string, so it must not be used after
    // that entry is changed or removed.
    if (core::EqualFold(name, SV(key))) return OV(value);
  }
  return opentracing::make_unexpected(opentracing::key_not_found_error);
}

opentracing::expected<void> HTTPHeadersCarrier::Set(opentracing::string_view key,
                                                    opentracing::string_view value) const {
  std::string name = CanonicalHeaderKey(SV(key));
  // Removes every spelling of the name first; otherwise LookupKey would go on finding the older
  // value ahead of the new one.
  std::erase_if(pairs_, [&](const auto& kv) { return core::EqualFold(kv.first, name); });
  pairs_.emplace_back(std::move(name), std::string(value));
  return {};
}

}  // namespace glimpsor::stats::tracer
