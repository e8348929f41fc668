// B3 propagation of span contexts, and simple carriers.
//
// Injection writes "x-b3-traceid", "x-b3-parentspanid", "x-b3-spanid" (signed base-16 text),
// "x-b3-sampled" = "1" only for a sampled context, and "baggage-<key>" per baggage item.
// Extraction matches keys in any letter case, needs all four B3 fields and reads baggage keys back
// in lower case.
#pragma once

#include <opentracing/propagation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/stats/tracer/span_context.hpp"

namespace glimpsor::stats::tracer {

opentracing::expected<void> InjectB3(const SpanContext& sc,
                                     const opentracing::TextMapWriter& writer);

// The context in the carrier. Fails with span_context_corrupted_error on a malformed id or sampled
// value, or when only one to three B3 fields were found; with key_not_found_error when none was;
// a carrier failure is passed on.
opentracing::expected<std::unique_ptr<opentracing::SpanContext>> ExtractB3(
    const opentracing::TextMapReader& reader);

// Base-16 parsing as B3 ids need it: an optional sign, then one or more hex digits of either case,
// nothing else; nullopt when the text is malformed or out of range.
std::optional<std::int64_t> ParseSignedHex(std::string_view s);
std::optional<std::uint64_t> ParseUnsignedHex(std::string_view s);

// "content-type" -> "Content-Type": first letter and each letter after a hyphen upper-case, the
// rest lower-case.
std::string CanonicalHeaderKey(std::string_view key);

// The reading half of both carriers below: visits the (key, value) pairs of a container the
// caller owns, in the container's order, and stops at the first failure `f` returns.
template <class Reader, class Pairs>
class PairsReader : public Reader {
 public:
  explicit PairsReader(Pairs& pairs) : pairs_(pairs) {}
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view key,
                                                opentracing::string_view value)>
          f) const override {
    for (const auto& [k, v] : pairs_) {
      auto r = f(k, v);
      if (!r) return r;
    }
    return {};
  }

 protected:
  Pairs& pairs_;
};

// A text map over a dictionary the caller owns; Set stores the key as it is given.
class TextMapCarrier
    : public PairsReader<opentracing::TextMapReader, std::map<std::string, std::string>>,
      public opentracing::TextMapWriter {
 public:
  using PairsReader::PairsReader;
  opentracing::expected<void> Set(opentracing::string_view key,
                                  opentracing::string_view value) const override;
};

// HTTP headers as (name, value) pairs the caller owns (a request's header fields, for instance);
// a name may occur more than once and is visited once per value. Names match in any letter case:
// LookupKey gives the first value of the name, Set replaces every value of the name and stores it
// canonically capitalised.
class HTTPHeadersCarrier : public PairsReader<opentracing::HTTPHeadersReader,
                                              std::vector<std::pair<std::string, std::string>>>,
                           public opentracing::HTTPHeadersWriter {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  using PairsReader::PairsReader;
  opentracing::expected<opentracing::string_view> LookupKey(
      opentracing::string_view key) const override;
  opentracing::expected<void> Set(opentracing::string_view key,
                                  opentracing::string_view value) const override;
};

}  // namespace glimpsor::stats::tracer
