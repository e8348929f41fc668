/*
 * Tests a registry through its public calls, from the texts in a Config to the JSON document it
 * packages. The usual path is Registry or MustNew to build one, a few recordings, then Doc, which
 * flushes and converts for comparison. Flushing changes state when a reset flag is true, so the
 * order and number of Doc calls matter. Tables cover the errors of New and the typing and wrapping
 * of gauges, while the later tests read the CaptureLog to see whether a flush packaged, skipped or
 * failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "lib/core/json.hpp"
#include "lib/quorvantmetrics/quorvantmetrics.hpp"
#include "tests/lib/quorvantmetrics/test_log.hpp"

namespace quorvantmetrics {
namespace {

using nlohmann::json;
using testing::CaptureLog;
using testing::QuietConfig;
namespace core = core;

std::unique_ptr<QuorvantMetrics> MustNew(const Config& c) {
  auto [r, err] = New(&c);
  EXPECT_FALSE(err) << *err;
  return std::move(r);
}

// One text sets the four reset settings together. The Config is a local that dies on return while
// the registry lives on, so the tests rely on New not needing the pointer afterwards.
std::unique_ptr<QuorvantMetrics> Registry(bool reset) {
  Config c = QuietConfig(std::make_shared<CaptureLog>());
  std::string flag = reset ? "true" : "false";
  c.ResetCounters = c.ResetGauges = c.ResetHistograms = c.ResetText = flag;
  return MustNew(c);
}

// Each call is a real packaging, so with resets on a second call does not repeat what the first
// returned. Keep the result in a variable when several checks need it.
json Doc(QuorvantMetrics& r) {
  return ToJSON(r.FlushMetrics());
}

TEST(RegistryNew, NilConfiguration) {
  auto [r, err] = New(nullptr);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err, "invalid configuration (nil)");
}

struct BadSetting {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. The edit is applied to a
  // QuietConfig that New otherwise accepts, so the edit is what makes New fail.
  void (*apply)(Config&);
  const char* message;
};

class RegistryNewFails : public ::testing::TestWithParam<BadSetting> {};

TEST_P(RegistryNewFails, NamesWhatWasParsed) {
  Config c = QuietConfig(std::make_shared<CaptureLog>());
  GetParam().apply(c);
  auto [r, err] = New(&c);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(err, GetParam().message);
}

// Booleans are matched strictly: "yes", "TRue" and " true" with its leading space are refused,
// although the next test shows "True", "F" and "0" accepted. A duration needs a unit, so "10"
// fails.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryNewFails,
    ::testing::Values(
        BadSetting{"interval", [](Config& c) { c.Interval = "10"; },
                   "parsing flush interval: invalid duration \"10\""},
        BadSetting{"interval_before_flags",
                   [](Config& c) {
                     // Both settings are bad and the expected message names the interval, which
                     // fixes the order: interval first, then the counter flag.
                     c.Interval = "soon";
                     c.ResetCounters = "yes";
                   },
                   "parsing flush interval: invalid duration \"soon\""},
        BadSetting{"reset_counters", [](Config& c) { c.ResetCounters = "yes"; },
                   "parsing reset counters: invalid boolean \"yes\""},
        BadSetting{"reset_gauges",
                   [](Config& c) {
                     // Again two bad settings; the message about gauges shows that they are parsed
                     // before the text flag.
                     c.ResetGauges = "no";
                     c.ResetText = "no";
                   },
                   "parsing reset gauges: invalid boolean \"no\""},
        BadSetting{"reset_histograms", [](Config& c) { c.ResetHistograms = "TRue"; },
                   "parsing reset histograms: invalid boolean \"TRue\""},
        BadSetting{"reset_text", [](Config& c) { c.ResetText = " true"; },
                   "parsing reset text: invalid boolean \" true\""},
        BadSetting{"check_manager", [](Config& c) { c.CheckManager.Check.SubmissionURL = ""; },
                   "creating new check manager: invalid check manager configuration (no API "
                   "token AND no submission url)"},
        BadSetting{"check_manager_setting",
                   [](Config& c) { c.CheckManager.Check.MaxURLAge = "1 minute"; },
                   "creating new check manager: parsing max url age: invalid duration \"1 "
                   "minute\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryNew, DefaultsAndParsedSettings) {
  auto log = std::make_shared<CaptureLog>();
  Config c;
  c.Log = log;
  // New refuses a configuration with neither an API token nor a submission URL, and "none"
  // satisfies that check.
  c.CheckManager.Check.SubmissionURL = "none";
  auto r = MustNew(c);  // empty interval: a 10 s flush task, stopped when r goes
  EXPECT_EQ(r->FlushInterval(), std::chrono::seconds(10));
  EXPECT_TRUE(r->ResetCounters() && r->ResetGauges() && r->ResetHistograms() && r->ResetText());
  EXPECT_TRUE(r->Check().IsReady());
  EXPECT_EQ(r->Check().Log(), log);  // the check manager logs where the registry does
  EXPECT_FALSE(r->Check().Debug());

  c.Interval = "1m30s";
  c.Debug = true;
  c.ResetCounters = "F";
  c.ResetGauges = "0";
  c.ResetHistograms = "True";
  c.ResetText = "false";
  // The new registry is built before the assignment destroys the old one, so both exist for a
  // moment, and the first one's flush task ends here.
  r = MustNew(c);
  EXPECT_EQ(r->FlushInterval(), std::chrono::seconds(90));
  EXPECT_FALSE(r->ResetCounters());
  EXPECT_FALSE(r->ResetGauges());
  EXPECT_TRUE(r->ResetHistograms());
  EXPECT_FALSE(r->ResetText());
  EXPECT_TRUE(r->Check().Debug());
}

TEST(Registry, Counters) {
  auto r = Registry(false);
  r->Add("a", 2);
  r->Add("a", 3);
  r->Set("b", 7);
  // The largest 64-bit value: adding 2 wraps it to 1 instead of stopping at the maximum.
  r->Set("wrap", std::numeric_limits<std::uint64_t>::max());
  r->Add("wrap", 2);
  r->Set("gone", 1);
  r->RemoveCounter("gone");
  r->RemoveCounter("never there");
  EXPECT_EQ(Doc(*r), json::parse(R"({"a":{"_type":"L","_value":5},"b":{"_type":"L","_value":7},
                                    "wrap":{"_type":"L","_value":1}})"));
}

struct GaugeCase {
  const char* name;
  Gauge value;
  const char* type;
  json sent;
};

class GaugeTypes : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeTypes, KeepTheirTypeLetterAndValue) {
  const GaugeCase& c = GetParam();
  EXPECT_EQ(GaugeType(c.value), c.type);
  auto r = Registry(true);
  r->SetGauge("g", c.value);
  json doc = Doc(*r);
  EXPECT_EQ(doc["g"]["_type"], c.type);
  // Compared as text because json compares numbers by value, so 8 would equal 8.0. The text also
  // shows that 0.1f is sent as 0.1 and not widened to 0.10000000149011612.
  EXPECT_EQ(core::Dump(doc["g"]["_value"]), core::Dump(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Table, GaugeTypes,
    ::testing::Values(GaugeCase{"int8", std::int8_t{-8}, "i", -8},
                      GaugeCase{"int16", std::int16_t{-16}, "i", -16},
                      GaugeCase{"int32", std::int32_t{-32}, "i", -32},
                      GaugeCase{"native_int", Int{std::numeric_limits<std::int64_t>::min()}, "i",
                                std::numeric_limits<std::int64_t>::min()},
                      GaugeCase{"uint8", std::uint8_t{8}, "I", 8},
                      GaugeCase{"uint16", std::uint16_t{16}, "I", 16},
                      GaugeCase{"uint32", std::uint32_t{32}, "I", 32},
                      GaugeCase{"native_uint", Uint{std::numeric_limits<std::uint64_t>::max()}, "I",
                                std::numeric_limits<std::uint64_t>::max()},
                      GaugeCase{"int64", std::int64_t{-64}, "l", -64},
                      GaugeCase{"uint64", std::numeric_limits<std::uint64_t>::max(), "L",
                                std::numeric_limits<std::uint64_t>::max()},
                      GaugeCase{"float32", 0.1f, "n", 0.1},
                      GaugeCase{"float64", 2.5e-7, "n", 2.5e-7}),
    [](const auto& info) { return std::string(info.param.name); });

struct AddCase {
  const char* name;
  Gauge stored;  // monostate: no gauge yet
  Gauge added;
  Gauge want;
};

class AddGauge : public ::testing::TestWithParam<AddCase> {};

// The type of the stored gauge decides the result. An added integer is wrapped into an integer
// gauge's type or added to a floating gauge as a number, but a fraction is refused by an integer
// gauge and leaves it unchanged.
TEST_P(AddGauge, SumsInTheGaugesType) {
  const AddCase& c = GetParam();
  auto r = Registry(true);
  // For the row without a stored gauge this call stores nothing, so AddGauge below creates the
  // gauge.
  r->SetGauge("g", c.stored);
  r->AddGauge("g", c.added);
  json doc = Doc(*r);
  // Stops here when the gauge is missing, because doc["g"] on a non-const json would insert a null
  // member.
  ASSERT_TRUE(doc.contains("g"));
  EXPECT_EQ(doc["g"]["_type"], GaugeType(c.want));
  EXPECT_EQ(core::Dump(doc["g"]["_value"]), core::Dump(GaugeJSON(c.want)));
}

// 200 + 100 = 300 is 44 modulo 256, and 100 + 100 = 200 becomes 200 - 256 = -56 in an int8_t. With
// mixed widths the gauge's width wins: 250 + 10 = 260 becomes 4 in a uint8_t gauge.
INSTANTIATE_TEST_SUITE_P(
    Table, AddGauge,
    ::testing::Values(
        AddCase{"uint8_wraps", std::uint8_t{200}, std::uint8_t{100}, std::uint8_t{44}},
        AddCase{"int8_wraps", std::int8_t{100}, std::int8_t{100}, std::int8_t{-56}},
        AddCase{"int16_wraps", std::int16_t{32767}, std::int16_t{1}, std::int16_t{-32768}},
        AddCase{"uint32_wraps", std::uint32_t{4294967295u}, std::uint32_t{2}, std::uint32_t{1}},
        AddCase{"int64_wraps", std::numeric_limits<std::int64_t>::max(), std::int64_t{1},
                std::numeric_limits<std::int64_t>::min()},
        AddCase{"uint64_wraps", std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1},
                std::uint64_t{0}},
        AddCase{"native_uint_wraps", Uint{std::numeric_limits<std::uint64_t>::max()}, Uint{3},
                Uint{2}},
        AddCase{"native_int", Int{-5}, Int{7}, Int{2}}, AddCase{"float32", 1.5f, 2.25f, 3.75f},
        AddCase{"float64", 0.5, 0.25, 0.75},
        AddCase{"absent_gauge_takes_value", std::monostate{}, std::uint16_t{9}, std::uint16_t{9}},
        AddCase{"absent_value_changes_nothing", std::int32_t{4}, std::monostate{}, std::int32_t{4}},
        AddCase{"integer_of_other_width_wraps_in_gauge_width", std::uint8_t{250}, std::int64_t{10},
                std::uint8_t{4}},
        AddCase{"negative_integer_to_unsigned_gauge", std::uint32_t{5}, std::int32_t{-1},
                std::uint32_t{4}},
        AddCase{"integer_to_float_gauge", 1.5, std::int32_t{2}, 3.5},
        AddCase{"fraction_to_integer_gauge_refused", std::int32_t{4}, 0.5, std::int32_t{4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, SetGaugeReplacesTypeAndAbsentValueIsIgnored) {
  auto r = Registry(false);
  r->SetGauge("g", std::uint8_t{200});
  r->SetGauge("g", 1.25);
  // A monostate leaves an existing gauge as it was and, for a new name, creates no entry.
  r->SetGauge("g", std::monostate{});
  r->SetGauge("never", std::monostate{});
  r->SetGauge("gone", 1);
  r->RemoveGauge("gone");
  EXPECT_EQ(Doc(*r), json::parse(R"({"g":{"_type":"n","_value":1.25}})"));
}

TEST(Registry, HistogramsAndText) {
  auto r = Registry(true);
  for (int i = 0; i < 3; ++i)
    r->SetHistogramValue("latency", 0.012);
  r->SetHistogramValue("latency", 0.25);
  // Durations are recorded in seconds: 12345 ns is 1.2345e-05 s, which the document shows as the
  // lower edge of its bin, 1.2e-05.
  r->SetHistogramDuration("duration", std::chrono::nanoseconds(12345));
  r->RecordCountForValue("counted", 5.0, 3);
  r->NewHistogram("direct")->RecordDuration(std::chrono::milliseconds(250));
  r->SetHistogramValue("gone", 1);
  r->RemoveHistogram("gone");
  r->SetTextValue("version", "1.2 <beta>");
  r->SetTextValue("gone text", "x");
  r->RemoveText("gone text");
  // Asking again for an existing name does not clear it: the document packaged next still holds
  // the 250 ms recorded under "direct".
  EXPECT_EQ(r->NewHistogram("direct")->Name(), "direct");
  // Taken once, because this registry resets and a second FlushMetrics would come back empty.
  // ToJSON and Encode both work on this result.
  Metrics m = r->FlushMetrics();
  EXPECT_EQ(ToJSON(m), json::parse(R"({
      "latency": {"_type": "h", "_value": ["H[1.2e-02]=3", "H[2.5e-01]=1"]},
      "duration": {"_type": "h", "_value": ["H[1.2e-05]=1"]},
      "counted": {"_type": "h", "_value": ["H[5.0e+00]=3"]},
      "direct": {"_type": "h", "_value": ["H[2.5e-01]=1"]},
      "version": {"_type": "s", "_value": "1.2 <beta>"}})"));
  // The json comparison above ignores member order and escapes, so the encoded text is checked
  // separately.
  auto [text, err] = Encode(m);
  ASSERT_FALSE(err);
  // Members in ascending order of name; "<" and ">" escaped.
  EXPECT_EQ(text, R"({"counted":{"_type":"h","_value":["H[5.0e+00]=3"]},)"
                  R"("direct":{"_type":"h","_value":["H[2.5e-01]=1"]},)"
                  R"("duration":{"_type":"h","_value":["H[1.2e-05]=1"]},)"
                  R"("latency":{"_type":"h","_value":["H[1.2e-02]=3","H[2.5e-01]=1"]},)"
                  R"("version":{"_type":"s","_value":"1.2 \u003cbeta\u003e"}})");
}

TEST(Registry, EncodeRefusesNonFiniteGauges) {
  auto r = Registry(false);
  r->SetGauge("ok", 1);
  r->SetGauge("bad", std::numeric_limits<double>::quiet_NaN());
  auto [text, err] = Encode(r->FlushMetrics());
  EXPECT_EQ(err, "json: unsupported value NaN in metric \"bad\"");
  r->SetGauge("bad", -std::numeric_limits<float>::infinity());
  std::tie(text, err) = Encode(r->FlushMetrics());
  EXPECT_EQ(err, "json: unsupported value -Inf in metric \"bad\"");
  EXPECT_EQ(core::Dump(ToJSON(Metrics{})), "{}");
}

TEST(Registry, FunctionValuedMetricsOverrideStoredOnes) {
  auto r = Registry(true);
  std::uint64_t calls = 0;
  r->Add("c", 5);
  // The function counts its own calls, so 100 and then 200 shows one call per packaging.
  r->SetCounterFunc("c", [&] { return ++calls * 100; });
  r->SetGauge("g", std::uint8_t{1});
  r->SetGaugeFunc("g", [] { return std::int64_t{-3}; });
  r->SetTextFunc("t", [] { return std::string("live"); });
  EXPECT_EQ(Doc(*r), json::parse(R"({"c":{"_type":"L","_value":100},"g":{"_type":"l","_value":-3},
                                    "t":{"_type":"s","_value":"live"}})"));
  // Evaluated afresh at every packaging, and not reset.
  EXPECT_EQ(Doc(*r)["c"]["_value"], 200);
  r->RemoveCounterFunc("c");
  r->RemoveGaugeFunc("g");
  r->RemoveTextFunc("t");
  // Without the functions the stored counter and gauge do not come back, because the earlier
  // packagings reset them even while they were overridden.
  EXPECT_EQ(Doc(*r), json::object());
}

TEST(Registry, ResettingDocumentsHoldOnlyWhatWasRecordedBetween) {
  auto r = Registry(true);  // also what empty reset texts give
  r->Add("c", 2);
  r->Add("kept out", 1);
  r->SetGauge("g", 3);
  r->SetHistogramValue("h", 1.0);
  r->SetTextValue("t", "a");
  json first = Doc(*r);
  EXPECT_EQ(first.size(), 5u);

  r->Add("c", 1);
  r->SetHistogramValue("h", 2.0);
  json second = Doc(*r);
  EXPECT_EQ(second, json::parse(R"({"c":{"_type":"L","_value":1},
                                    "h":{"_type":"h","_value":["H[2.0e+00]=1"]}})"));
  // Metrics not touched since the last packaging are absent, not sent as zero.
  EXPECT_EQ(Doc(*r), json::object());
}

TEST(Registry, CumulativeDocumentsAccumulate) {
  auto r = Registry(false);
  r->Add("c", 2);
  r->SetHistogramValue("h", 1.0);
  r->SetGauge("g", 3);
  r->SetTextValue("t", "a");
  json first = Doc(*r);
  r->Add("c", 1);
  r->SetHistogramValue("h", 1.0);
  r->SetHistogramValue("h", 2.0);
  json second = Doc(*r);
  EXPECT_EQ(second, json::parse(R"({"c":{"_type":"L","_value":3},"g":{"_type":"i","_value":3},
                                    "h":{"_type":"h","_value":["H[1.0e+00]=2","H[2.0e+00]=1"]},
                                    "t":{"_type":"s","_value":"a"}})"));
  EXPECT_EQ(Doc(*r), second);
}

TEST(Registry, ResetFlagsApplyPerKind) {
  Config c = QuietConfig(std::make_shared<CaptureLog>());
  c.ResetCounters = "true";
  c.ResetGauges = "false";
  c.ResetHistograms = "false";
  c.ResetText = "true";
  auto r = MustNew(c);
  r->Add("c", 1);
  r->SetGauge("g", 1);
  r->SetHistogramValue("h", 1.0);
  r->SetTextValue("t", "x");
  // Called for its side effect: it empties the counters and the text, so the next document shows
  // which kinds survive a packaging.
  Doc(*r);
  EXPECT_EQ(Doc(*r), json::parse(R"({"g":{"_type":"i","_value":1},
                                    "h":{"_type":"h","_value":["H[1.0e+00]=1"]}})"));
}

// A packaging that is held inside its snapshot (by a counter function that waits) makes every
// other FlushMetrics and Flush of the registry return at once with nothing.
TEST(Registry, FlushWhilePackagingReturnsEmptyDocument) {
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log));
  r->Add("c", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Waiting on cv releases mu, so the test thread can take the lock to read inside and set release
  // while the packaging stays held.
  r->SetCounterFunc("blocker", [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::uint64_t{1};
  });
  // The async policy is needed: a deferred call would start at first.get(), and the wait for
  // inside would run out.
  auto first = std::async(std::launch::async, [&] { return r->FlushMetrics(); });
  {
    // Without this wait the calls below could run before the packaging has begun and would then
    // package for themselves. The 60 s merely bounds a failing run.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  EXPECT_EQ(core::Dump(ToJSON(r->FlushMetrics())), "{}");
  r->Flush();  // returns without packaging or submitting
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  Metrics m = first.get();
  EXPECT_EQ(m.size(), 2u);
  // Three calls have been made and one of them packaged, so the refused ones leave no such line.
  EXPECT_EQ(log->Matching("packaging metrics").size(), 1u);
  EXPECT_TRUE(log->Matching("error sending metrics").empty());
  r->RemoveCounterFunc("blocker");
  EXPECT_TRUE(r->FlushMetrics().empty());  // the flag was cleared
}

TEST(Registry, ZeroIntervalNeverSubmitsButPackages) {
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log));
  log->Clear();
  r->Add("c", 1);
  // A task that took the zero interval as no wait at all would log within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_EQ(r->FlushMetrics().size(), 1u);
  EXPECT_TRUE(r->FlushMetrics().empty());
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"packaging metrics\n", "packaging metrics\n"}));
}

TEST(Registry, FlushOfEmptyDocumentSkipsSubmission) {
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log));
  log->Clear();
  r->Flush();
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{"packaging metrics\n", "no metrics to send, skipping\n"}));
}

TEST(Registry, DebugOffLogsOnlyFailures) {
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log);
  c.Debug = false;
  auto r = MustNew(c);
  // The document is empty, so there is nothing to send and, with debug off, nothing is logged. The
  // second flush has a counter to send and reaches the scheme check, whose failure is logged
  // regardless.
  r->Flush();
  r->Add("c", 1);
  r->Flush();
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "error sending metrics - unknown scheme (), skipping submission\n"}));
}

}  // namespace
}  // namespace quorvantmetrics
