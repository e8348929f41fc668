/*
 * Checks metric names, the recorder's two ways of flushing, the fallback for a bad interval, the
 * bounding of endpoint names and the process memory figures. The telemetry tests build their
 * object with stats::New over an in-memory log, assert success before unwrapping the result, and
 * call Close at the end. The recorder keeps counts since the last flush beside running totals, and
 * the flag of FlushMetrics picks between them. Allocation counts belong to the whole process, so
 * their exact values depend on nothing else having counted before.
 */
#include "src/stats/stats.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/core/host.hpp"
#include "src/config/config.hpp"
#include "src/stats/endpoints.hpp"
#include "src/stats/process.hpp"
#include "tests/support/testing/env.hpp"
#include "tests/support/testing/log_sink.hpp"

using core::Json;
namespace logger = glimpsor::logger;
namespace stats = glimpsor::stats;
using glimpsor::testing::MemorySink;

namespace {

std::shared_ptr<logger::Log> TestLog(std::shared_ptr<MemorySink> sink) {
  return std::make_shared<logger::Log>(logger::LvlDebug, sink);
}

}  // namespace

TEST(Telemetry, MetricNamesCarryStreamTags) {
  auto made =
      stats::New(glimpsor::config::Settings{}, TestLog(std::make_shared<MemorySink>()), nullptr);
  ASSERT_TRUE(made) << made.Failure()->Text();
  auto tel = *made;
  std::string host = core::HostName();
  EXPECT_EQ(tel->Host(), host);
  EXPECT_EQ(tel->Metric("requests", "get", "image"),
            "requests|ST[component:glimpsor,service:glimpsor,host:" + host +
                ",kind:get,operation:image]");
  // Empty tags keep their place with an empty value instead of being left out.
  EXPECT_EQ(tel->Metric("m", "", ""),
            "m|ST[component:glimpsor,service:glimpsor,host:" + host + ",kind:,operation:]");
  EXPECT_NE(tel->Tracer(), nullptr);
  tel->Close();
}

TEST(Telemetry, SinceResetsWhileAllAccumulates) {
  auto sink = std::make_shared<MemorySink>();
  auto made = stats::New(glimpsor::config::Settings{}, TestLog(sink), nullptr);
  ASSERT_TRUE(made) << made.Failure()->Text();
  auto tel = *made;
  auto rec = tel->Stats();
  rec->Increment("hits");
  rec->Increment("hits");
  rec->RecordDuration("latency", std::chrono::milliseconds(12));
  rec->SetText("commit", "abc");
  rec->SetGauge("g", std::uint8_t{44});

  // Passing false returns what was recorded since the last such flush and starts afresh, which is
  // why "hits" is missing from the second one.
  auto first = rec->FlushMetrics(false);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["hits"], (Json{{"_type", "L"}, {"_value", 2}}));
  // Durations are stored in seconds: 12 ms is 0.012 s, one entry in the bucket 1.2e-02.
  EXPECT_EQ((*first)["latency"], (Json{{"_type", "h"}, {"_value", {"H[1.2e-02]=1"}}}));
  EXPECT_EQ((*first)["commit"], (Json{{"_type", "s"}, {"_value", "abc"}}));
  // A std::uint8_t is a character type to many formatters, and 44 is a comma in ASCII; the gauge
  // has to come out as a number.
  EXPECT_EQ((*first)["g"], (Json{{"_type", "I"}, {"_value", 44}}));

  auto second = rec->FlushMetrics(false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->contains("hits"));

  auto all = rec->FlushMetrics(true);
  EXPECT_EQ((*all)["hits"]["_value"], 2);
  // Reading the totals does not reset them, so a second read gives 2 again.
  EXPECT_EQ((*rec->FlushMetrics(true))["hits"]["_value"], 2);

  tel->Close();
  // With no interval set, nothing is submitted and no submission error is logged.
  EXPECT_EQ(sink->Text().find("error sending metrics"), std::string::npos) << sink->Text();
}

// An interval that is not a duration takes the default (no submission), as every setting does,
// instead of failing the service's start.
TEST(Telemetry, BadIntervalTakesTheDefault) {
  // Has to be set before config::Load runs, as that is where the interval is read.
  glimpsor::testing::ScopedEnv env("GLIMPSOR_STATS_INTERVAL", "soon");
  auto made =
      stats::New(glimpsor::config::Load(), TestLog(std::make_shared<MemorySink>()), nullptr);
  ASSERT_TRUE(made) << made.Failure()->Text();
  auto tel = *made;
  ASSERT_NE(tel, nullptr);
  ASSERT_NE(tel->Stats(), nullptr);
  tel->Close();
}

// This test program does not count its allocations, so the heap figure first comes from malloc
// (which the sanitizers' allocators leave at zero); once allocations are counted, the counts win.
TEST(ErrorEndpoints, PiecesAreSafeForTagsAndBoundedInNumber) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Replacement goes byte by byte: the two bytes of the accented letter become two underscores,
  // and with the one for '|' that makes three in a row.
  for (auto c : {Case{"graph", "graph"}, Case{"", ""}, Case{"a,kind:x]", "a_kind_x_"},
                 Case{"v1.2_ok-x", "v1.2_ok-x"}, Case{"caf\xc3\xa9|ST[", "caf___ST_"},
                 Case{"sp ace/%", "sp_ace__"}}) {
    EXPECT_EQ(stats::SafeMetricPiece(c.in), c.out) << c.in;
  }
  stats::EndpointNames names;
  // Fills the table to its last place with p0, p1 and so on; each new name comes back unchanged
  // while there is room.
  for (std::size_t i = 0; i < stats::kMaxErrorEndpoints; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'p');
    EXPECT_EQ(names.Bound(name), name);
  }
  EXPECT_EQ(names.Bound("one-too-many"), "other");
  EXPECT_EQ(names.Bound("p7"), "p7");  // a known name keeps counting under itself
  // Not the same name as p7, so with the table full it is counted under "other".
  EXPECT_EQ(names.Bound("p,7"), "other");
}

TEST(Process, FiguresAreRead) {
  auto f = stats::ReadProcessFigures();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_GT(f.alloc, 0u);
#endif
  // Zero here means that nothing in this process has counted an allocation yet; the exact totals
  // below build on it.
  EXPECT_EQ(f.total_alloc, 0u);
  EXPECT_GE(f.threads, 1u);

  stats::CountAllocation(1000);
  stats::CountRelease(400);
  f = stats::ReadProcessFigures();
  // A release lowers the live figure, 1000 - 400 = 600, but leaves the running total at 1000.
  EXPECT_EQ(f.total_alloc, 1000u);
  EXPECT_EQ(f.alloc, 600u);
}
