/*
 * Checks how trace contexts are written to and read from text maps and HTTP headers under the B3
 * names. Inject takes a context, built by hand or belonging to a live span, and sets its fields on
 * a carrier; Extract reads a carrier back, and OwnContext opens the result for field checks.
 * Identifiers are 64-bit signed numbers that travel as hexadecimal with a sign. Extraction needs
 * four counted fields, so an unsampled context, written as three, does not come back. Failures
 * arrive as error codes inside the returned value, so the tests look at that before they unwrap
 * it.
 */
#include "src/stats/tracer/propagation.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "src/stats/tracer/tracer.hpp"
#include "tests/src/stats/tracer/support.hpp"

namespace tr = glimpsor::stats::tracer;
using glimpsor::testing::Ctx;
using Map = std::map<std::string, std::string>;

namespace {

// Built on the first call and then shared by the tests of this program.
std::shared_ptr<tr::Tracer> T() {
  static auto t = tr::New(nullptr);
  return t;
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> ExtractMap(const Map& m) {
  // The copy gives the carrier a map it may modify and leaves the caller's untouched, so
  // temporaries can be passed too. It lives until Extract has returned.
  Map copy = m;
  return T()->Extract(tr::TextMapCarrier(copy));
}

bool IsError(const opentracing::expected<std::unique_ptr<opentracing::SpanContext>>& r,
             std::error_code want) {
  // The error may be read only when there is no value, so !r has to come first.
  return !r && r.error() == want;
}

// The span and parent ids are fixed at 2 and 1, so a case varies just the trace id and the sampled
// flag.
Map Full(std::string trace, std::string sampled = "1") {
  return {{"x-b3-traceid", std::move(trace)},
          {"x-b3-spanid", "2"},
          {"x-b3-parentspanid", "1"},
          {"x-b3-sampled", std::move(sampled)}};
}

}  // namespace

TEST(B3, InjectWritesSignedHexAndSampledOnlyWhenSampled) {
  tr::SpanContext sc;
  sc.TraceID = 0x1a2b;
  // A negative id is written as a minus sign and its magnitude, "-5", not as sixteen two's
  // complement digits.
  sc.SpanID = -5;
  sc.ParentSpanID = 0;
  sc.Sampled = true;
  sc.Baggage = std::make_shared<const tr::BaggageMap>(tr::BaggageMap{{"User-Id", "u 1"}});
  Map m;
  ASSERT_TRUE(T()->Inject(sc, tr::TextMapCarrier(m)));
  // A parent id of 0 is still written, and the baggage key keeps its letter case behind the
  // prefix.
  EXPECT_EQ(m, (Map{{"x-b3-traceid", "1a2b"},
                    {"x-b3-parentspanid", "0"},
                    {"x-b3-spanid", "-5"},
                    {"x-b3-sampled", "1"},
                    {"baggage-User-Id", "u 1"}}));

  // Unsampled: three headers, which do not extract again.
  sc.Sampled = false;
  // A null baggage pointer is allowed and simply adds no headers.
  sc.Baggage = nullptr;
  Map three;
  ASSERT_TRUE(T()->Inject(sc, tr::TextMapCarrier(three)));
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(three.count("x-b3-sampled"), 0u);
  EXPECT_TRUE(IsError(ExtractMap(three), opentracing::span_context_corrupted_error));

  // The magnitude of INT64_MIN is 2^63, one more than an int64 can hold, so it cannot be formatted
  // by plainly negating the number.
  EXPECT_EQ(tr::FormatID(INT64_MIN), "-8000000000000000");
  EXPECT_EQ(tr::FormatID(INT64_MAX), "7fffffffffffffff");
}

TEST(B3, InjectAnUnsampledRootSpan) {
  auto span = T()->StartSpan("root");
  // A priority of 0 turns sampling off for the span, which the missing sampled header below
  // confirms.
  span->SetTag("sampling.priority", static_cast<std::uint16_t>(0));
  Map m;
  ASSERT_TRUE(T()->Inject(span->context(), tr::TextMapCarrier(m)));  // the live context
  EXPECT_EQ(m.at("x-b3-parentspanid"), "0");
  // A root span has no parent, written as 0, and its trace id equals its own span id.
  EXPECT_EQ(m.at("x-b3-traceid"), m.at("x-b3-spanid"));
  EXPECT_EQ(m.count("x-b3-sampled"), 0u);
}

TEST(B3, ExtractCases) {
  struct Case {
    const char* name;
    Map headers;
    std::error_code err;  // empty: success
    std::int64_t trace = 0;
    bool sampled = false;
  };
  // A default error_code has the value 0 and tests false, which is how the loop below tells
  // success cases from failures.
  const std::error_code ok;
  const auto corrupted = opentracing::span_context_corrupted_error;
  const auto not_found = opentracing::key_not_found_error;
  // Ids are hexadecimal, so "1A" is 1 x 16 + 10 = 26. The accepted range is that of int64:
  // 8000000000000000 is one too large, while the same digits with a minus sign are the smallest
  // value. The sampled flag takes words or a number, where 2 counts as true and 00 as false, but
  // no sign. No B3 field at all gives "not found"; some but too few give "corrupted".
  const std::vector<Case> cases = {
      {"upper-case digits", Full("1A"), ok, 26, true},
      {"0x prefix", Full("0x1a"), corrupted},
      {"sign", Full("-1a"), ok, -26, true},
      {"plus sign", Full("+1a"), ok, 26, true},
      {"empty id", Full(""), corrupted},
      {"separator", Full("1_a"), corrupted},
      {"largest", Full("7fffffffffffffff"), ok, INT64_MAX, true},
      {"top bit set", Full("8000000000000000"), corrupted},
      {"128-bit trace id", Full("463ac35c9f6413ad48485a3953bb6124"), corrupted},
      {"smallest", Full("-8000000000000000"), ok, INT64_MIN, true},
      {"sampled 2", Full("1", "2"), ok, 1, true},
      {"sampled 00", Full("1", "00"), ok, 1, false},
      {"sampled True", Full("1", "True"), ok, 1, true},
      {"sampled F", Full("1", "F"), ok, 1, false},
      {"sampled yes", Full("1", "yes"), corrupted},
      {"sampled signed", Full("1", "+1"), corrupted},
      {"nothing", {}, not_found},
      {"only baggage", {{"baggage-a", "b"}, {"other", "x"}}, not_found},
      {"only sampled", {{"X-B3-Sampled", "1"}}, corrupted},
      {"no sampled",
       {{"x-b3-traceid", "1"}, {"x-b3-spanid", "2"}, {"x-b3-parentspanid", "3"}},
       corrupted},
      {"mixed case names",
       {{"X-B3-TraceId", "a"},
        {"x-B3-spanid", "b"},
        {"X-B3-PARENTSPANID", "c"},
        {"x-b3-sampled", "t"}},
       ok,
       10,
       true},
  };
  for (const auto& c : cases) {
    auto r = ExtractMap(c.headers);
    if (c.err) {
      // The message tells an unexpected success from a wrong error code, because error() may not
      // be read on a success.
      EXPECT_TRUE(IsError(r, c.err)) << c.name << ": " << (r ? "success" : r.error().message());
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The first star unwraps the result, the second the pointer to the context; OwnContext then
    // gives the tracer's own fields.
    auto own = tr::OwnContext(**r);
    ASSERT_TRUE(own) << c.name;
    EXPECT_EQ(own->TraceID, c.trace) << c.name;
    EXPECT_EQ(own->Sampled, c.sampled) << c.name;
    EXPECT_FALSE(own->Debug);
  }
}

TEST(B3, ExtractReadsIdsAndBaggage) {
  Map m = Full("aa");
  m["Baggage-User-Id"] = "Alice";
  auto r = ExtractMap(m);
  ASSERT_TRUE(r);
  auto c = *tr::OwnContext(**r);
  EXPECT_EQ(c.SpanID, 2);
  EXPECT_EQ(c.ParentSpanID, 1);
  ASSERT_NE(c.Baggage, nullptr);
  // The prefix is matched in any letter case and the key comes back in lower case, while the value
  // keeps its capitals.
  EXPECT_EQ(*c.Baggage, (tr::BaggageMap{{"user-id", "Alice"}}));
  EXPECT_EQ((*r)->ToTraceID(), "aa");
  EXPECT_EQ((*r)->ToSpanID(), "2");

  // No baggage keys: an empty dictionary.
  auto plain = ExtractMap(Full("1"));
  ASSERT_TRUE(plain);
  // An empty dictionary, not a null pointer, so the baggage of an extracted context can be read
  // directly.
  EXPECT_TRUE(tr::OwnContext(**plain)->Baggage->empty());

  // A field seen twice counts twice: four counted fields are enough, the sampled flag included.
  tr::HTTPHeadersCarrier::Headers twice = {{"X-B3-Traceid", "5"},
                                           {"X-B3-Traceid", "6"},
                                           {"X-B3-Spanid", "7"},
                                           {"X-B3-Parentspanid", "8"}};
  auto r2 = T()->Extract(tr::HTTPHeadersCarrier(twice));
  ASSERT_TRUE(r2);
  // The later of two equal fields wins, 6 over 5. No sampled field was sent, so the flag stays
  // false although the extraction succeeds.
  EXPECT_EQ(tr::OwnContext(**r2)->TraceID, 6);
  EXPECT_FALSE(tr::OwnContext(**r2)->Sampled);
}

TEST(B3, RoundTripThroughHTTPHeaders) {
  auto span = T()->StartSpan("s");
  span->SetBaggageItem("Tenant", "t1");
  // The old sampled value is there to be replaced; a second entry beside it would make the
  // comparison below fail.
  tr::HTTPHeadersCarrier::Headers h = {{"Accept", "*/*"}, {"X-B3-Sampled", "0"}};
  ASSERT_TRUE(T()->Inject(span->context(), tr::HTTPHeadersCarrier(h)));
  // Canonical capitalisation, and Set replaces an earlier value.
  tr::HTTPHeadersCarrier::Headers want = {
      {"Accept", "*/*"},          {"X-B3-Traceid", tr::FormatID(Ctx(*span).TraceID)},
      {"X-B3-Parentspanid", "0"}, {"X-B3-Spanid", tr::FormatID(Ctx(*span).SpanID)},
      {"X-B3-Sampled", "1"},      {"Baggage-Tenant", "t1"}};
  // The order counts in this comparison: the sampled entry stood second and now stands fifth, so
  // the old one is removed and the new one added after the ids.
  EXPECT_EQ(h, want);
  auto back = T()->Extract(tr::HTTPHeadersCarrier(h));
  ASSERT_TRUE(back);
  auto c = *tr::OwnContext(**back);
  EXPECT_EQ(c.TraceID, Ctx(*span).TraceID);
  EXPECT_EQ(c.SpanID, Ctx(*span).SpanID);
  EXPECT_TRUE(c.Sampled);
  // Baggage keys do not survive the trip unchanged: "Tenant" returns as "tenant".
  EXPECT_EQ(c.Baggage->at("tenant"), "t1");
  EXPECT_EQ(tr::CanonicalHeaderKey("x-b3-TRACEID"), "X-B3-Traceid");

  // A lookup matches the name in any letter case and gives its first value.
  h.emplace_back("accept", "text/html");
  const tr::HTTPHeadersCarrier carrier(h);
  auto accept = carrier.LookupKey("ACCEPT");
  ASSERT_TRUE(accept);
  // A string_view need not end with a null character, so the string is built from pointer and
  // length.
  EXPECT_EQ(std::string(accept->data(), accept->size()), "*/*");
  auto none = carrier.LookupKey("x-b3-flags");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), opentracing::key_not_found_error);
}

TEST(B3, FormatsAndCarrierFailures) {
  tr::SpanContext sc;
  sc.TraceID = sc.SpanID = 1;
  std::ostringstream out;
  // The stream format is accepted but does nothing: Inject succeeds without writing, and Extract
  // succeeds with a null context. A caller therefore has to check the pointer as well as the
  // result.
  EXPECT_TRUE(T()->Inject(sc, out));
  EXPECT_TRUE(out.str().empty());
  std::istringstream in("anything");
  auto bin = T()->Extract(in);
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, nullptr);

  // Both methods would report success, so the error expected below has to come from the tracer
  // itself.
  struct Custom : opentracing::CustomCarrierWriter, opentracing::CustomCarrierReader {
    opentracing::expected<void> Inject(const opentracing::Tracer&,
                                       const opentracing::SpanContext&) const override {
      return {};
    }
    opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
        const opentracing::Tracer&) const override {
      return std::unique_ptr<opentracing::SpanContext>();
    }
  } custom;
  auto ci = T()->Inject(sc, static_cast<const opentracing::CustomCarrierWriter&>(custom));
  ASSERT_FALSE(ci);
  EXPECT_EQ(ci.error(), tr::unsupported_format_error);
  EXPECT_EQ(ci.error().message(), "unsupported format");
  auto ce = T()->Extract(static_cast<const opentracing::CustomCarrierReader&>(custom));
  ASSERT_FALSE(ce);
  EXPECT_EQ(ce.error(), tr::unsupported_format_error);

  // A context of another implementation cannot be injected.
  struct Foreign : opentracing::SpanContext {
    void ForeachBaggageItem(
        std::function<bool(const std::string&, const std::string&)>) const override {}
    std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override { return nullptr; }
  } foreign;
  Map m;
  auto fi = T()->Inject(foreign, tr::TextMapCarrier(m));
  ASSERT_FALSE(fi);
  EXPECT_EQ(fi.error(), opentracing::invalid_span_context_error);
  // The context is rejected before a header is written, so the carrier is left as it was.
  EXPECT_TRUE(m.empty());

  // A carrier's own failure is passed on.
  struct Broken : opentracing::TextMapReader, opentracing::TextMapWriter {
    opentracing::expected<void> Set(opentracing::string_view,
                                    opentracing::string_view) const override {
      return opentracing::make_unexpected(std::make_error_code(std::errc::io_error));
    }
    opentracing::expected<void> ForeachKey(
        std::function<opentracing::expected<void>(opentracing::string_view,
                                                  opentracing::string_view)>) const override {
      return opentracing::make_unexpected(std::make_error_code(std::errc::io_error));
    }
  } broken;
  auto bi = T()->Inject(sc, broken);
  ASSERT_FALSE(bi);
  EXPECT_EQ(bi.error(), std::make_error_code(std::errc::io_error));
  auto be = T()->Extract(broken);
  ASSERT_FALSE(be);
  EXPECT_EQ(be.error(), std::make_error_code(std::errc::io_error));
}

TEST(B3, HexParsing) {
  EXPECT_EQ(tr::ParseSignedHex("ff"), 255);
  EXPECT_EQ(tr::ParseSignedHex("-0"), 0);
  // A sign without digits is no number. An empty optional keeps such input apart from a valid 0,
  // as in "-0".
  EXPECT_EQ(tr::ParseSignedHex("-"), std::nullopt);
  EXPECT_EQ(tr::ParseSignedHex(" 1"), std::nullopt);
  // One below INT64_MIN, so out of range.
  EXPECT_EQ(tr::ParseSignedHex("-8000000000000001"), std::nullopt);
  EXPECT_EQ(tr::ParseUnsignedHex("ffffffffffffffff"), UINT64_MAX);
  // Seventeen digits make 2^64, one more than a uint64 can hold. The unsigned form takes no sign
  // either.
  EXPECT_EQ(tr::ParseUnsignedHex("10000000000000000"), std::nullopt);
  EXPECT_EQ(tr::ParseUnsignedHex("-1"), std::nullopt);
}

TEST(B3, ExtractLooksOnlyAtTheKnownNames) {
  // Keys that merely look like B3 names are passed over, whatever their number or values.
  Map m = Full("a1");
  // The values are not hexadecimal, so reading one of them as an id would turn the result into an
  // error.
  for (int i = 0; i < 20000; ++i)
    m["x-b3-traceid-" + std::to_string(i)] = "not hex";
  m["x-b3-flags"] = "zz";
  m["X-B3-SPANIDS"] = "zz";
  auto r = ExtractMap(m);
  ASSERT_TRUE(r) << r.error().message();
  // The known names are matched in any letter case.
  auto upper = ExtractMap({{"X-B3-TRACEID", "a1"},
                           {"X-B3-SpanId", "2"},
                           {"X-B3-PARENTSPANID", "1"},
                           {"x-B3-sampled", "1"}});
  EXPECT_TRUE(upper);
  // Two near misses count as no field at all, hence "not found" and not "corrupted".
  EXPECT_TRUE(IsError(ExtractMap({{"x-b3-traceidx", "a1"}, {"x-b3-spanidx", "2"}}),
                      opentracing::key_not_found_error));
}
