/*
 * Drives spans through a tracer and checks what they hold: identity and parentage, tags, logs,
 * baggage, duration and the effect of the tracer's options. Most tests start spans from the
 * fixture's tracer, whose finished spans land in a collecting recorder. They then read the state
 * back through the copying helpers Ctx, Tags and Logs, or through Impl's Inspect. Recorder, spans
 * and tracer hold one another, so the recorder has to be closed once a test is done. The last two
 * tests cover carrying a span in a context and looking up the host address.
 */
#include "src/stats/tracer/tracer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>

#include "src/stats/tracer/host.hpp"
#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/values.hpp"
#include "tests/src/stats/tracer/support.hpp"

namespace tr = glimpsor::stats::tracer;
using glimpsor::testing::CollectingRecorder;
using glimpsor::testing::Ctx;
using glimpsor::testing::Logs;
using glimpsor::testing::Tags;
using opentracing::Value;

namespace {

struct Fixture : ::testing::Test {
  // Recorded spans own the tracer, and the tracer's options own the recorder, so without Close
  // this ring of shared pointers would outlive the test. Spans local to a test body are gone
  // before this runs, so the ones they finish on the way out are cleared too.
  ~Fixture() override { rec->Close(); }
  std::shared_ptr<CollectingRecorder> rec = std::make_shared<CollectingRecorder>();
  // Must stay declared after rec: members are initialized in declaration order, and New needs the
  // recorder to exist already.
  std::shared_ptr<tr::Tracer> tracer = tr::New(rec);
};

// Returns the text of the first field with this key. An absent key gives "<missing>", so a failed
// expectation shows the gap as readable text instead of throwing.
std::string Field(const opentracing::LogRecord& r, const std::string& key) {
  for (const auto& [k, v] : r.fields) {
    if (k == key) return tr::ValueText(v);
  }
  return "<missing>";
}

}  // namespace

using TracerTest = Fixture;

TEST_F(TracerTest, RootSpansStartNewSampledTraces) {
  std::set<std::int64_t> ids;
  for (int i = 0; i < 50; ++i) {
    auto span = tracer->StartSpan("root");
    tr::SpanContext c = Ctx(*span);
    // A root has no parent to take a trace id from, so its own span id serves as both.
    EXPECT_EQ(c.TraceID, c.SpanID);
    EXPECT_GT(c.SpanID, 0);
    EXPECT_EQ(c.ParentSpanID, 0);
    EXPECT_TRUE(c.Sampled);
    EXPECT_FALSE(c.Debug);
    ids.insert(c.SpanID);
  }
  EXPECT_EQ(ids.size(), 50u);  // 63-bit random ids do not repeat here
  EXPECT_EQ(tracer->options().MaxLogsPerSpan, 100);
  EXPECT_EQ(tracer->options().MaxTagValueLength, 65535);
  EXPECT_EQ(tracer->options().Service, "glimpsor");
  EXPECT_EQ(tracer->options().Recorder, rec);
}

TEST_F(TracerTest, ChildrenContinueTheReferencedTrace) {
  // The ids are read as base 16, so "1a" is 26. The parent id "3c" must not show up in the child,
  // whose parent is the extracted span itself.
  std::map<std::string, std::string> m = {{"x-b3-traceid", "1a"},
                                          {"x-b3-spanid", "2b"},
                                          {"x-b3-parentspanid", "3c"},
                                          {"x-b3-sampled", "0"},
                                          {"baggage-k", "v"}};
  auto extracted = tracer->Extract(tr::TextMapCarrier(m));
  ASSERT_TRUE(extracted);
  auto child = tracer->StartSpan("child", {opentracing::ChildOf(extracted->get())});
  tr::SpanContext c = Ctx(*child);
  EXPECT_EQ(c.TraceID, 0x1a);
  EXPECT_EQ(c.ParentSpanID, 0x2b);  // the extracted span, not its parent
  EXPECT_NE(c.SpanID, 0x2b);
  // The "0" in the sampled header is inherited. A new root would have been sampled, as the test
  // above shows.
  EXPECT_FALSE(c.Sampled);
  EXPECT_EQ(child->BaggageItem("k"), "v");

  // Follows-from is the same; only the first reference counts.
  auto other = tracer->StartSpan("other");
  // The two references point to different traces, so the trace id tells which one was used:
  // child's 0x1a, not the id of other.
  auto follower = tracer->StartSpan(
      "f", {opentracing::FollowsFrom(&child->context()), opentracing::ChildOf(&other->context())});
  tr::SpanContext f = Ctx(*follower);
  EXPECT_EQ(f.TraceID, 0x1a);
  EXPECT_EQ(f.ParentSpanID, c.SpanID);

  // A reference without a trace starts a new one, as a root.
  tr::SpanContext empty;
  // Only the span id is set. Without a trace id it is not taken as a parent, so 77 does not appear
  // in the new span.
  empty.SpanID = 77;
  auto fresh = tracer->StartSpan("fresh", {opentracing::ChildOf(&empty)});
  tr::SpanContext n = Ctx(*fresh);
  EXPECT_EQ(n.TraceID, n.SpanID);
  EXPECT_EQ(n.ParentSpanID, 0);
  EXPECT_TRUE(n.Sampled);

  // So does a context of another implementation.
  struct Foreign : opentracing::SpanContext {
    // Overrides just enough to be a valid context. The tracer has to recognise by type that it
    // holds no ids it can use.
    void ForeachBaggageItem(
        std::function<bool(const std::string&, const std::string&)>) const override {}
    std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override { return nullptr; }
  } foreign;
  auto root = tracer->StartSpan("r", {opentracing::ChildOf(&foreign)});
  EXPECT_EQ(Ctx(*root).TraceID, Ctx(*root).SpanID);
}

TEST_F(TracerTest, SamplingPriorityOnlyAsUnsigned16BitValue) {
  auto a = tracer->StartSpan("a");
  // With this exact type the tag acts as a switch: zero turns sampling off, and the tag itself is
  // not stored, hence the empty map below.
  a->SetTag("sampling.priority", static_cast<std::uint16_t>(0));
  EXPECT_FALSE(Ctx(*a).Sampled);
  EXPECT_TRUE(Tags(*a).empty());
  a->SetTag("sampling.priority", static_cast<std::uint16_t>(2));
  EXPECT_TRUE(Ctx(*a).Sampled);

  auto b = tracer->StartSpan("b");
  // The plain literal is an int, so the type does not match the switch. The zero is stored and
  // sampling stays on.
  b->SetTag("sampling.priority", 0);  // signed: an ordinary tag
  EXPECT_TRUE(Ctx(*b).Sampled);
  ASSERT_EQ(Tags(*b).count("sampling.priority"), 1u);
  b->SetTag("sampling.priority", static_cast<std::uint64_t>(70000));  // does not fit 16 bits
  EXPECT_TRUE(Ctx(*b).Sampled);
  // The second value replaced the first under the same key and kept its full width; cut to 16 bits
  // it would read 4464.
  EXPECT_EQ(Tags(*b).at("sampling.priority").get<std::uint64_t>(), 70000u);

  // Tags given at start are stored as they are.
  auto c = tracer->StartSpan("c", {opentracing::SetTag("sampling.priority", 0u)});
  // Even an unsigned zero leaves sampling on here, because start options do not pass through the
  // check that SetTag makes.
  EXPECT_TRUE(Ctx(*c).Sampled);
  EXPECT_EQ(Tags(*c).count("sampling.priority"), 1u);
}

TEST_F(TracerTest, TagsOwnTheirText) {
  auto span = tracer->StartSpan("s");
  {
    char buf[16];
    std::strcpy(buf, "first");
    span->SetTag("cstr", static_cast<const char*>(buf));
    // The view covers three characters with no terminator after them, so the copy must go by
    // length: "fir", not "first".
    span->SetTag("view", opentracing::string_view(buf, 3));
    // Text nested inside a list has to be copied as well, not just text at the top level.
    span->SetTag("list", opentracing::Values{opentracing::string_view(buf, 2), 1});
    span->Log({{"event", opentracing::string_view(buf)}});
    // Overwrites the source while the span is still in use. A tag or log field that merely pointed
    // into buf would now read as X's.
    std::strcpy(buf, "XXXXXXXXXXXXXXX");
  }
  auto tags = Tags(*span);
  EXPECT_EQ(tr::ValueText(tags.at("cstr")), "first");
  EXPECT_EQ(tr::ValueText(tags.at("view")), "fir");
  EXPECT_EQ(tr::ValueText(tags.at("list")), "[fi 1]");
  EXPECT_EQ(Field(Logs(*span).at(0), "event"), "first");
  span->SetTag("view", "replaced");
  EXPECT_EQ(tr::ValueText(Tags(*span).at("view")), "replaced");
}

TEST_F(TracerTest, LogRingKeepsOldestAndNewestWithMarker) {
  // Lies far from the epoch because a zero log time is replaced by the current time. Each record
  // gets its own second, so a timestamp identifies its record.
  const auto base = opentracing::SystemTime() + std::chrono::hours(24 * 365 * 50);
  auto at = [&](int i) { return base + std::chrono::seconds(i); };

  auto full = tracer->StartSpan("full");
  for (int i = 1; i <= 150; ++i)
    full->Log(at(i), {{"n", i}});
  full->Finish();
  auto logs = Logs(*full);
  // With a limit of 100, the 150 records end up as 49 oldest (1 to 49), one marker and 50 newest
  // (101 to 150).
  ASSERT_EQ(logs.size(), 100u);
  for (int i = 0; i < 49; ++i)
    EXPECT_EQ(Field(logs[i], "n"), std::to_string(i + 1)) << i;
  const auto& marker = logs[49];
  // The marker takes the time of the last record dropped, which is number 100, so the timestamps
  // stay in order.
  EXPECT_EQ(marker.timestamp, at(100));
  ASSERT_EQ(marker.fields.size(), 3u);
  EXPECT_EQ(marker.fields[0].first, "event");
  EXPECT_EQ(Field(marker, "event"), "dropped Span logs");
  // Records 50 to 100 are gone. The marker uses a slot of its own, so the count is 150 - 99 = 51,
  // not 50.
  EXPECT_EQ(Field(marker, "dropped_log_count"), "51");
  EXPECT_EQ(Field(marker, "component"), "basictracer");
  for (int i = 50; i < 100; ++i)
    EXPECT_EQ(Field(logs[i], "n"), std::to_string(i + 51)) << i;

  // Exactly at the limit nothing is dropped, and no marker takes the place of a record.
  auto exact = tracer->StartSpan("exact");
  for (int i = 1; i <= 100; ++i)
    exact->Log(at(i), {{"n", i}});
  exact->Finish();
  logs = Logs(*exact);
  ASSERT_EQ(logs.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(Field(logs[i], "n"), std::to_string(i + 1));

  // The ring wraps more than once: still the 49 oldest, the marker and the 50 newest.
  auto many = tracer->StartSpan("many");
  for (int i = 1; i <= 1000; ++i)
    many->Log(at(i), {{"n", i}});
  many->Finish();
  logs = Logs(*many);
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(Field(logs[48], "n"), "49");
  // 1000 - 99 = 901 records are dropped, numbers 50 to 950, so the marker carries the time of 950
  // and the newest part starts at 951.
  EXPECT_EQ(Field(logs[49], "dropped_log_count"), "901");
  EXPECT_EQ(logs[49].timestamp, at(950));
  for (int i = 50; i < 100; ++i)
    EXPECT_EQ(Field(logs[i], "n"), std::to_string(i + 901)) << i;
}

TEST_F(TracerTest, LogForms) {
  // The tracer here is a temporary; the span keeps it alive after this statement.
  auto span = tr::New(rec)->StartSpan("s");
  // The extra log calls below belong to tr::Span, not to the opentracing interface. A reference
  // cast throws if the span is of another kind.
  auto& s = dynamic_cast<tr::Span&>(*span);
  // Taken before any logging, so it is a lower bound for the record that gets the current time.
  const auto before = opentracing::SystemClock::now();
  const auto given = opentracing::SystemTime() + std::chrono::seconds(1234);
  s.Log(given, {{"a", 1}});
  s.Log(opentracing::SystemTime(), {{"b", 2}});  // zero instant: now
  s.LogEvent("ev");
  s.LogEventWithPayload("ev2", opentracing::Values{1, 2});
  s.LogKV({"k", 1, "k2", true});
  // A malformed call does not throw or vanish: it leaves one record describing the error. That is
  // why seven calls give seven records.
  s.LogKV({"k", 1, "odd"});
  s.LogKV({1, 2});
  auto logs = Logs(s);
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs[0].timestamp, given);
  EXPECT_GE(logs[1].timestamp, before);
  EXPECT_EQ(Field(logs[2], "event"), "ev");
  EXPECT_EQ(logs[2].fields.size(), 1u);
  EXPECT_EQ(Field(logs[3], "payload"), "[1 2]");
  EXPECT_EQ(Field(logs[4], "k2"), "true");
  EXPECT_EQ(Field(logs[5], "function"), "LogKV");
  EXPECT_EQ(Field(logs[5], "error"), "odd number of log arguments: 3");
  EXPECT_EQ(Field(logs[6], "error"), "log key of pair 0 is not text");
}

TEST_F(TracerTest, FinishRecordsOnceWithTheDuration) {
  auto span = tracer->StartSpan("op");
  auto& s = dynamic_cast<tr::Span&>(*span);
  EXPECT_EQ(s.Operation(), "op");
  s.SetOperationName("renamed");
  EXPECT_EQ(s.Operation(), "renamed");
  // Finish timestamps are on the steady clock, so the exact duration can only be set relative to
  // the span's own steady start.
  const auto start_steady =
      glimpsor::testing::Impl(s).Inspect([](const tr::RawSpan& r, auto) { return r.StartSteady; });
  // -1 marks a span that is not finished yet, which keeps it apart from a real duration of zero.
  EXPECT_EQ(
      glimpsor::testing::Impl(s).Inspect([](const tr::RawSpan& r, auto) { return r.Duration; }),
      -1);
  s.Finish({opentracing::FinishTimestamp(start_steady + std::chrono::nanoseconds(1999))});
  s.Finish();  // a second finish does nothing
  ASSERT_EQ(rec->Spans().size(), 1u);
  // The recorder gets another handle to the same underlying span, not a copy, so the
  // implementations are compared by address.
  EXPECT_EQ(&glimpsor::testing::Impl(*rec->Spans()[0]), &glimpsor::testing::Impl(s));
  EXPECT_EQ(
      glimpsor::testing::Impl(s).Inspect([](const tr::RawSpan& r, auto) { return r.Duration; }),
      1999);

  // Finish options may bring log records.
  auto withlogs = tracer->StartSpan("w");
  opentracing::FinishSpanOptions fo;
  fo.log_records.push_back({opentracing::SystemClock::now(), {{"late", Value("yes")}}});
  withlogs->FinishWithOptions(fo);
  EXPECT_EQ(Field(Logs(*withlogs).at(0), "late"), "yes");

  // Dropping an unfinished span finishes it.
  { auto dropped = tracer->StartSpan("dropped"); }
  // In order these are "op", "w" and "dropped". The second Finish on "op" added no entry.
  ASSERT_EQ(rec->Spans().size(), 3u);
  EXPECT_EQ(rec->Spans()[2]->Operation(), "dropped");
  EXPECT_GE(glimpsor::testing::Impl(*rec->Spans()[2]).Inspect([](const tr::RawSpan& r, auto) {
    return r.Duration;
  }),
            0);

  // An explicit start time is kept.
  const auto t0 = opentracing::SystemTime() + std::chrono::seconds(100);
  auto old = tracer->StartSpan("old", {opentracing::StartTimestamp(t0)});
  EXPECT_EQ(dynamic_cast<tr::Span&>(*old).Start(), t0);
}

TEST_F(TracerTest, BaggageIsCopiedOnWrite) {
  auto span = tracer->StartSpan("s");
  span->SetBaggageItem("a", "1");
  // This clone is taken between writes. Each later SetBaggageItem must build a new map instead of
  // changing the one the clone shares.
  auto before = span->context().Clone();
  span->SetBaggageItem("b", "2");
  span->SetBaggageItem("a", "3");
  EXPECT_EQ(span->BaggageItem("a"), "3");
  EXPECT_EQ(span->BaggageItem("missing"), "");

  std::map<std::string, std::string> old_items, new_items;
  before->ForeachBaggageItem([&](const std::string& k, const std::string& v) {
    old_items[k] = v;
    return true;
  });
  span->context().ForeachBaggageItem([&](const std::string& k, const std::string& v) {
    new_items[k] = v;
    // Would deadlock if the walk held the span's lock. The new item is missing from new_items
    // because the walk goes over the map as it stood at the start.
    span->SetBaggageItem("during", "walk");  // the walk holds no lock
    return true;
  });
  EXPECT_EQ(old_items, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(new_items, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  int calls = 0;
  span->context().ForeachBaggageItem([&](const std::string&, const std::string&) {
    ++calls;
    // Returning false ends the walk, so only one of the three items is visited.
    return false;
  });
  EXPECT_EQ(calls, 1);

  auto child = tracer->StartSpan("c", {opentracing::ChildOf(&span->context())});
  EXPECT_EQ(child->BaggageItem("during"), "walk");
  // A span without baggage holds a null pointer, not an empty map, so code reading Baggage
  // directly must check it.
  EXPECT_EQ(Ctx(*tracer->StartSpan("r")).Baggage, nullptr);
}

TEST(TracerOptions, TrimmingAndDroppingLogs) {
  auto rec = std::make_shared<CollectingRecorder>();
  tr::Options o = tr::DefaultOptions();
  o.Recorder = rec;
  o.TrimUnsampledSpans = true;
  auto trim = std::make_shared<tr::Tracer>(o);
  auto span = trim->StartSpan("s");
  // Sampling has to be switched off first, since trimming affects only the calls made after that:
  // the tag, log and baggage item below are all ignored.
  span->SetTag("sampling.priority", static_cast<std::uint16_t>(0));
  span->SetTag("k", "v");
  span->Log({{"a", 1}});
  span->SetBaggageItem("b", "c");
  EXPECT_TRUE(Tags(*span).empty());
  EXPECT_TRUE(Logs(*span).empty());
  EXPECT_EQ(span->BaggageItem("b"), "");
  span->Finish();
  EXPECT_EQ(rec->Spans().size(), 1u);  // finishing does not consult sampling

  o.TrimUnsampledSpans = false;
  o.DropAllLogs = true;
  auto drop = std::make_shared<tr::Tracer>(o)->StartSpan("d");
  drop->Log({{"a", 1}});
  EXPECT_TRUE(Logs(*drop).empty());

  o.DropAllLogs = false;
  // Zero means no limit: all 300 records stay, well past the default of 100, and no marker
  // appears.
  o.MaxLogsPerSpan = 0;
  auto unlimited = std::make_shared<tr::Tracer>(o)->StartSpan("u");
  for (int i = 0; i < 300; ++i)
    unlimited->Log({{"i", i}});
  unlimited->Finish();
  EXPECT_EQ(Logs(*unlimited).size(), 300u);

  o.ShouldSample = [](std::int64_t) { return false; };
  EXPECT_FALSE(Ctx(*std::make_shared<tr::Tracer>(o)->StartSpan("x")).Sampled);
  // No fixture closes the recorder here. The span "d" is still unfinished and finishes on leaving
  // the scope, when the closed recorder ignores it.
  rec->Close();
}

TEST(TracerContext, SpanTravelsInContext) {
  auto t = tr::New(nullptr);  // no recorder: finishing records nothing
  core::Context bg;
  EXPECT_EQ(tr::SpanFromContext(bg), nullptr);
  // StartSpan returns a unique_ptr. It becomes shared here because the context and the caller both
  // hold the span.
  std::shared_ptr<opentracing::Span> span = t->StartSpan("req");
  auto ctx = tr::ContextWithSpan(bg, span);
  auto [child, cancel] = core::Context::WithCancel(ctx);
  // Derived contexts find the span set on their parent, and as the same object.
  EXPECT_EQ(tr::SpanFromContext(child), span);
  EXPECT_EQ(&span->tracer(), t.get());
  span->Finish();
}

TEST(HostIPv4, IsNotLoopbackAndTheRecentLookupAgrees) {
  std::uint32_t ip = tr::HostIPv4();
  // The first octet sits in the top 8 bits, so any loopback address gives 127 here.
  EXPECT_NE(ip >> 24, 127u);
  EXPECT_EQ(tr::RecentHostIPv4(), ip);
  // Asked twice so that a repeated lookup is checked against the first as well.
  EXPECT_EQ(tr::RecentHostIPv4(), ip);
}
