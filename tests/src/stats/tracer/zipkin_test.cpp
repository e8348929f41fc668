/*
 * Checks how a finished span becomes a Zipkin Thrift record. Fixture tests start a span on a
 * tracer backed by a collecting recorder; finishing it hands it to that recorder, from which it is
 * built into a Zipkin record and encoded. The bytes are read back by a separate decoder, so
 * expectations address struct fields by their Thrift number rather than by name. The plain tests
 * at the end call the text conversions and the builder directly.
 */
#include "src/stats/tracer/zipkin.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "src/stats/tracer/host.hpp"
#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/rill_recorder.hpp"
#include "src/stats/tracer/values.hpp"
#include "tests/src/stats/tracer/support.hpp"
#include "tests/support/testing/wire_decoder.hpp"

namespace tr = glimpsor::stats::tracer;
namespace wire = glimpsor::testing::wire;
using glimpsor::testing::CollectingRecorder;
using glimpsor::testing::Ctx;
using opentracing::Value;

namespace {

struct ZipkinTest : ::testing::Test {
  // Recorded spans keep their tracer, and so the recorder, alive. Close clears them and breaks
  // that cycle, which would otherwise outlive the test.
  ~ZipkinTest() override { rec->Close(); }
  std::shared_ptr<CollectingRecorder> rec = std::make_shared<CollectingRecorder>();
  // Initialised from `rec`, so it must stay declared after it.
  std::shared_ptr<tr::Tracer> tracer = tr::New(rec);

  // Finishes the span and decodes its encoded record with the independent reader.
  wire::Struct Record(opentracing::Span& span) {
    // Finishing must come first: it puts the span in the recorder, where `back()` then finds it as
    // the newest.
    span.Finish();
    auto z = tr::BuildZipkinThrift(rec->Spans().back().get());
    EXPECT_TRUE(z.has_value());
    glimpsor::errors::Result<std::string> bytes = tr::EncodeZipkinThrift(*z);
    EXPECT_TRUE(bytes.Ok()) << bytes.Reason();
    // EXPECT does not leave the function, so the result is dereferenced only when encoding
    // succeeded.
    return wire::DecodeStruct(bytes.Ok() ? *bytes : std::string());
  }
};

// Indexes the binary annotations (field 8) by key. A repeated key would keep only its last record.
std::map<std::string, wire::Struct> ByKey(const wire::Struct& span) {
  std::map<std::string, wire::Struct> out;
  for (const auto& n : span.at(8).Lst().items)
    out[n.Rec().at(1).Str()] = n.Rec();
  return out;
}

}  // namespace

TEST_F(ZipkinTest, RootSpanWithoutTagsOrLogs) {
  auto span = tracer->StartSpan("image");
  const auto c = Ctx(*span);
  const auto start = dynamic_cast<tr::Span&>(*span).Start();
  auto d = Record(*span);
  std::vector<int> ids;
  for (auto& [id, _] : d)
    ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4, 6, 8, 10, 11}));  // no parent, debug or high id
  EXPECT_EQ(d.at(1).Int(), c.TraceID);
  // A root span uses its trace id as its span id too.
  EXPECT_EQ(d.at(4).Int(), c.TraceID);
  EXPECT_EQ(d.at(3).Str(), "image");
  EXPECT_TRUE(d.at(6).Lst().items.empty());
  EXPECT_EQ(
      d.at(10).Int(),
      std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count());
  EXPECT_GE(d.at(11).Int(), 0);

  const auto& bins = d.at(8).Lst().items;
  ASSERT_EQ(bins.size(), 1u);
  const auto& lc = bins[0].Rec();
  EXPECT_EQ(lc.at(1).Str(), "lc");
  EXPECT_EQ(lc.at(2).Str(), "glimpsor");
  EXPECT_EQ(lc.at(3).Int(), 6);
  const auto& host = lc.at(4).Rec();
  EXPECT_EQ(static_cast<std::uint32_t>(host.at(1).Int()), tr::HostIPv4());
  EXPECT_EQ(host.at(2).Int(), 0);
  EXPECT_EQ(host.at(3).Str(), "glimpsor");
  EXPECT_EQ(host.count(4), 0u);
}

TEST_F(ZipkinTest, ParentFromExtractedHeaders) {
  std::map<std::string, std::string> m = {{"x-b3-traceid", "ff"},
                                          {"x-b3-spanid", "abc"},
                                          {"x-b3-parentspanid", "9"},
                                          {"x-b3-sampled", "1"}};
  auto parent = tracer->Extract(tr::TextMapCarrier(m));
  ASSERT_TRUE(parent);
  auto span = tracer->StartSpan("image", {opentracing::ChildOf(parent->get())});
  auto d = Record(*span);
  EXPECT_EQ(d.at(1).Int(), 255);
  // The parent is the caller's span id, abc, not the caller's own parent, 9.
  EXPECT_EQ(d.at(5).Int(), 0xabc);
  EXPECT_NE(d.at(4).Int(), 0xabc);
}

TEST_F(ZipkinTest, DurationsTruncateToMicroseconds) {
  for (auto [ns, us] : {std::pair{1999, 1}, std::pair{999, 0}, std::pair{2'000'001, 2000}}) {
    auto span = tracer->StartSpan("d");
    // The finish time is counted from the span's own steady start, so the duration is exact
    // however long the test takes: 1999 ns gives 1 µs, without rounding up.
    auto steady = glimpsor::testing::Impl(*span).Inspect(
        [](const tr::RawSpan& r, auto) { return r.StartSteady; });
    span->Finish({opentracing::FinishTimestamp(steady + std::chrono::nanoseconds(ns))});
    auto z = tr::BuildZipkinThrift(rec->Spans().back().get());
    // A duration of 0 µs (from 999 ns) must still be present, not treated as unset.
    ASSERT_TRUE(z && z->Duration);
    EXPECT_EQ(*z->Duration, us) << ns;
    EXPECT_EQ(wire::DecodeStruct(*tr::EncodeZipkinThrift(*z)).at(11).Int(), us);
  }
}

TEST_F(ZipkinTest, TagsBecomeBinaryAnnotations) {
  auto span = tracer->StartSpan("image");
  span->SetTag("component", "glimpsor");
  span->SetTag("http.method", "get");
  span->SetTag("http.url", "/");
  span->SetTag("peer.service", "image");
  span->SetTag("span.kind", "client");
  span->SetTag("http.status_code", 400);
  span->SetTag("error", true);
  span->SetTag("ratio", 0.5);
  span->SetTag("big", 1e21);
  span->SetTag("list", opentracing::Values{1, "a", nullptr});
  span->SetTag("dict", opentracing::Dictionary{{"b", 2}, {"a", 1.25}});
  span->SetTag("none", nullptr);
  span->SetTag("huge", std::string(100000, 'h'));
  auto d = Record(*span);
  EXPECT_EQ(d.at(8).Lst().items[0].Rec().at(1).Str(), "lc");  // first
  auto by = ByKey(d);
  // Thirteen tags plus "lc". The table below leaves out peer.service, which only this count
  // covers.
  EXPECT_EQ(by.size(), 14u);
  struct Want {
    const char* key;
    std::string value;
    int type;
  };
  // Text is type 6, and numbers, lists, dictionaries and null are turned into text as well. Only
  // the bool keeps a type of its own, 0, with a single byte as value. Dictionary keys come out
  // sorted, and the 100000-byte value is cut to 65535.
  for (const Want& w : std::vector<Want>{
           {"lc", "glimpsor", 6},
           {"component", "glimpsor", 6},
           {"http.method", "get", 6},
           {"http.url", "/", 6},
           {"span.kind", "client", 6},
           {"http.status_code", "400", 6},
           {"error", std::string(1, '\1'), 0},
           {"ratio", "0.5", 6},
           {"big", "1e+21", 6},
           {"list", "[1 a <nil>]", 6},
           {"dict", "map[a:1.25 b:2]", 6},
           {"none", "<nil>", 6},
           {"huge", std::string(65535, 'h'), 6},
       }) {
    ASSERT_EQ(by.count(w.key), 1u) << w.key;
    EXPECT_EQ(by[w.key].at(2).Str(), w.value) << w.key;
    EXPECT_EQ(by[w.key].at(3).Int(), w.type) << w.key;
    // Only "lc" carries a host (field 4).
    EXPECT_EQ(by[w.key].count(4), w.key == std::string("lc") ? 1u : 0u) << w.key;
  }
}

// The component tag also supplies the value of "lc", so the number 42 appears as text in both
// annotations.
TEST_F(ZipkinTest, ComponentThatIsNotTextNamesTheLocalComponent) {
  auto span = tracer->StartSpan("x");
  span->SetTag("component", 42);
  auto by = ByKey(Record(*span));
  EXPECT_EQ(by["lc"].at(2).Str(), "42");
  EXPECT_EQ(by["component"].at(2).Str(), "42");
  EXPECT_EQ(by["component"].at(3).Int(), 6);
}

TEST_F(ZipkinTest, LogsBecomeAnnotations) {
  auto span = tracer->StartSpan("x");
  const auto t = opentracing::SystemTime() + std::chrono::microseconds(1'600'000'000'123'456);
  // A lone "event" field becomes the bare annotation text; other field sets become a JSON object
  // with sorted keys and every value as a string.
  span->Log(t, {{"event", "cache miss"}});
  span->Log(t, {{"event", "e"}, {"n", -3}, {"u", 7u}, {"f", 1.5}, {"ok", false}, {"t", "<a&b>"}});
  // As JSON this is 70008 bytes, so the cut to 65535 also drops the closing quote and brace.
  span->Log(t, {{"x", std::string(70000, 'x')}});
  for (int i = 0; i < 200; ++i)
    span->Log(t, {{"i", i}});
  auto d = Record(*span);
  const auto& anns = d.at(6).Lst().items;
  ASSERT_EQ(anns.size(), 100u);
  EXPECT_EQ(anns[0].Rec().at(1).Int(), 1'600'000'000'123'456);
  EXPECT_EQ(anns[0].Rec().at(2).Str(), "cache miss");
  EXPECT_EQ(anns[0].Rec().at(3).Rec().at(3).Str(), "glimpsor");
  EXPECT_EQ(
      anns[1].Rec().at(2).Str(),
      R"({"event":"e","f":"1.500000","n":"-3","ok":"false","t":"\u003ca\u0026b\u003e","u":"7"})");
  EXPECT_EQ(anns[2].Rec().at(2).Str().size(), 65535u);
  // 203 logs were written and 100 annotations remain. One of them is this marker, so 99 logs were
  // kept and 203 - 99 = 104 dropped.
  EXPECT_EQ(anns[49].Rec().at(2).Str(),
            R"({"component":"basictracer","dropped_log_count":"104","event":"dropped Span logs"})");
}

TEST(Materialize, FieldsAsText) {
  using F = std::vector<opentracing::LogRecord::Field>;
  EXPECT_EQ(tr::MaterializeWithJSON(F{{"event", Value("only")}}), "only");
  EXPECT_EQ(tr::MaterializeWithJSON(F{{"event", Value(3)}}), "3");
  // For a repeated key the last value wins.
  EXPECT_EQ(tr::MaterializeWithJSON(F{{"a", Value("1")}, {"a", Value("2")}}), R"({"a":"2"})");
  EXPECT_EQ(tr::MaterializeWithJSON(F{}), "{}");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, keeping the JSON valid.
  EXPECT_EQ(tr::MaterializeWithJSON(F{{"bad", Value(std::string("\xff"))}}),
            "{\"bad\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(tr::MaterializeWithJSON(F{{"event", Value("x")}, {"payload", Value(nullptr)}}),
            R"({"event":"x","payload":"\u003cnil\u003e"})");
}

// Tags use the natural form, which switches to an exponent at 1e21 and below 0.0001; log fields
// use six fixed decimals at any size. Infinity reads the same in both.
TEST(Materialize, NumberText) {
  struct Case {
    double v;
    const char* natural;
    const char* field;
  };
  for (const Case& c :
       std::vector<Case>{{1.5, "1.5", "1.500000"},
                         {1e20, "100000000000000000000", "100000000000000000000.000000"},
                         {1e21, "1e+21", "1000000000000000000000.000000"},
                         {0.0001, "0.0001", "0.000100"},
                         {0.00001, "1e-05", "0.000010"},
                         {-2, "-2", "-2.000000"},
                         {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"}}) {
    EXPECT_EQ(tr::ValueText(c.v), c.natural) << c.v;
    EXPECT_EQ(tr::FieldText(c.v), c.field) << c.v;
  }
}

TEST(BuildZipkinThrift, OnlyForSpansOfThisTracer) {
  // A null span gives an empty optional, not a record with blank fields.
  EXPECT_FALSE(tr::BuildZipkinThrift(nullptr).has_value());
}
