/*
 * Checks the Prometheus text output in layers, from the escaping of one label value up to a
 * complete document. Table tests pin EscapeLabelValue, ParseName and Buckets separately, so a
 * wrong line in the rendered text can be traced to the step that produced it. The Render tests
 * then fill a registry, hand the result of Read() to Render and compare the full text, which fixes
 * the order of families and labels as well as the numbers. Read() leaves the stores alone while
 * FlushMetrics may reset them, and the last test depends on that difference.
 */
#include "lib/quorvantmetrics/prometheus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/lib/quorvantmetrics/test_log.hpp"

namespace quorvantmetrics::prometheus {
namespace {

// A quote, a backslash and a newline each become two characters, while tabs, braces, commas and
// UTF-8 bytes pass through. The input of backslash, quote and newline therefore grows from three
// characters to six.
TEST(PrometheusEscape, LabelValues) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", ""},
           {"a\"b", "a\\\"b"},
           {"a\\b", "a\\\\b"},
           {"a\nb", "a\\nb"},
           {"\\\"\n", "\\\\\\\"\\n"},
           {"tab\there {x} ,=", "tab\there {x} ,="},
           {"h\xc3\xa9t\xc3\xa9", "h\xc3\xa9t\xc3\xa9"},
       }) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
  }
}

// A tag is split at its first colon, so host:::1 gives the label host with the value ::1. Names
// are cleaned byte by byte: in "v2 é" the space and the two UTF-8 bytes of é give the three
// underscores after v2. Label values keep their quotes here, because escaping is a separate step.
TEST(PrometheusName, SplitsTagsIntoLabels) {
  struct Case {
    std::string in;
    Name want;
  };
  for (const Case& c : std::vector<Case>{
           {"requests|ST[component:glimpsor,service:glimpsor,host:web1,kind:get,operation:image]",
            {"glimpsor_requests",
             {{"component", "glimpsor"},
              {"service", "glimpsor"},
              {"host", "web1"},
              {"kind", "get"},
              {"operation", "image"}}}},
           {"requests", {"glimpsor_requests", {}}},
           // Empty tag values and values holding colons.
           {"x|ST[kind:,host:::1]", {"glimpsor_x", {{"kind", ""}, {"host", "::1"}}}},
           // A tag without a colon is a label with an empty value.
           {"x|ST[solo]", {"glimpsor_x", {{"solo", ""}}}},
           // Characters outside the alphabet of names.
           {"status-code.v2 é|ST[a-b:c\"d]", {"glimpsor_status_code_v2___", {{"a_b", "c\"d"}}}},
           {"ns:sub", {"glimpsor_ns:sub", {}}},
           // Reserved and impossible label names.
           {"x|ST[le:1,__name__:y,9lives:z,:empty]",
            {"glimpsor_x",
             {{"tag_le", "1"}, {"tag___name__", "y"}, {"tag_9lives", "z"}, {"tag_", "empty"}}}},
           // Two tags that sanitise to the same label: the first one wins.
           {"x|ST[a.b:1,a-b:2,a.b:3]", {"glimpsor_x", {{"a_b", "1"}}}},
           // Not a tag list: the whole text is the metric.
           {"x|ST[a:b", {"glimpsor_x_ST_a:b", {}}},
       }) {
    EXPECT_EQ(ParseName(c.in), c.want) << c.in;
  }
  // With an empty prefix a leading digit gets an underscore in front. The metric names above
  // cannot show this, since they start with glimpsor_.
  EXPECT_EQ(SanitiseMetricName("2xx", ""), "_2xx");
}

TEST(PrometheusBuckets, CumulativeAtBinBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> values;
    // An occupied bin gives a bucket at both of its bounds, and adjacent bins share one. For 1.2,
    // 1.3 and 1.35 the bins are 1.2 to 1.3 and 1.3 to 1.4, so the counts run 0, 1, 3. The zero bin
    // is a single bucket at 0, which also takes 1e-200.
    std::vector<Bucket> want;
    // Exceeds the last bucket when values fit no bucket: NaN, both infinities and 1e200 raise it
    // to 5 while the last bucket holds 1.
    std::uint64_t count;
    // Built from bin midpoints, not from the recorded values: 1.2 counts as 1.25 and 5 as 5.05.
    double sum;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}, 0, 0},
           {"one bin", {1.2e-5, 1.25e-5, 1.29e-5}, {{1.2e-5, 0}, {1.3e-5, 3}}, 3, 3 * 1.25e-5},
           {"adjacent bins share a bound",
            {1.2, 1.3, 1.35},
            {{1.2, 0}, {1.3, 1}, {1.4, 3}},
            3,
            1.25 + 2 * 1.35},
           {"a gap between bins", {1.2, 5}, {{1.2, 0}, {1.3, 1}, {5, 1}, {5.1, 2}}, 2, 1.25 + 5.05},
           {"decade boundary", {9.95, 10}, {{9.9, 0}, {10, 1}, {11, 2}}, 2, 9.95 + 10.5},
           {"zeros", {0, -0.0, 1e-200, 1}, {{0, 3}, {1, 3}, {1.1, 4}}, 4, 1.05},
           {"negative bins",
            {-0.5, -0.505, 0, 5},
            {{-0.51, 0}, {-0.5, 2}, {0, 3}, {5, 3}, {5.1, 4}},
            4,
            -2 * 0.505 + 5.05},
           {"opposite signs, same magnitude",
            {-2, 2},
            {{-2.1, 0}, {-2, 1}, {2, 1}, {2.1, 2}},
            2,
            0},
           {"NaN bin only in the count", {nan, inf, -inf, 1e200, 2}, {{2, 0}, {2.1, 1}}, 5, 2.05},
       }) {
    loglinear::Histogram hist;
    for (double v : c.values)
      hist.RecordValue(v);
    PromHistogram h = Buckets(hist.Bins());
    EXPECT_EQ(h.buckets, c.want) << c.what;
    EXPECT_EQ(h.count, c.count) << c.what;
    EXPECT_NEAR(h.sum, c.sum, 1e-12) << c.what;
  }
}

std::unique_ptr<QuorvantMetrics> Registry(bool reset) {
  Config c = testing::QuietConfig(std::make_shared<testing::CaptureLog>());
  std::string flag = reset ? "true" : "false";
  c.ResetCounters = c.ResetGauges = c.ResetHistograms = c.ResetText = flag;
  auto [r, err] = New(&c);
  // The message is evaluated only on failure, so *err is not read when there is no error. An
  // ASSERT would not compile here, since the function returns a value.
  EXPECT_FALSE(err) << *err;
  // r is a structured binding, which a plain return would try to copy, and a unique_ptr cannot be
  // copied.
  return std::move(r);
}

TEST(PrometheusRender, Exposition) {
  auto r = Registry(false);
  const std::string tags = "|ST[host:web1,kind:get,operation:image]";
  r->Add("requests" + tags, 3);
  r->Add("requests|ST[host:web1,kind:get,operation:stats]", 1);
  r->SetGauge("jobs_waiting", std::uint8_t{7});
  r->SetGauge("ratio", 0.25);
  // A NaN gauge is written out here, whereas Encode refuses it for the JSON document.
  r->SetGauge("broken", std::numeric_limits<double>::quiet_NaN());
  r->SetHistogramValue("latency" + tags, 0.012);
  r->SetHistogramValue("latency" + tags, 0.0125);
  r->SetHistogramValue("latency" + tags, 0.25);
  r->SetTextValue("commit_id|ST[host:web1]", "abc\"1");
  // The same base name as a counter and a histogram: distinct families.
  r->Add("status_code|ST[kind:400]", 2);
  // 400 falls in the bin from 400 to 410, so the expected sum is the midpoint 405.
  r->SetHistogramValue("status_code|ST[kind:error]", 400);
  // A gauge whose name is already a counter's sample name is renamed.
  r->SetGauge("hits_total", std::int64_t{-4});
  // The counter keeps glimpsor_hits_total although it is recorded after the gauge; the gauge is
  // the one that takes a suffix.
  r->Add("hits", 9);

  EXPECT_EQ(
      Render(r->Read()),
      "# TYPE glimpsor_broken gauge\n"
      "glimpsor_broken NaN\n"
      "# TYPE glimpsor_commit_id_info gauge\n"
      "glimpsor_commit_id_info{host=\"web1\",value=\"abc\\\"1\"} 1\n"
      "# TYPE glimpsor_hits_total counter\n"
      "glimpsor_hits_total 9\n"
      "# TYPE glimpsor_hits_total_gauge gauge\n"
      "glimpsor_hits_total_gauge -4\n"
      "# TYPE glimpsor_jobs_waiting gauge\n"
      "glimpsor_jobs_waiting 7\n"
      "# TYPE glimpsor_latency histogram\n"
      "glimpsor_latency_bucket{host=\"web1\",kind=\"get\",operation=\"image\",le=\"0.012\"} 0\n"
      "glimpsor_latency_bucket{host=\"web1\",kind=\"get\",operation=\"image\",le=\"0.013\"} 2\n"
      "glimpsor_latency_bucket{host=\"web1\",kind=\"get\",operation=\"image\",le=\"0.25\"} 2\n"
      "glimpsor_latency_bucket{host=\"web1\",kind=\"get\",operation=\"image\",le=\"0.26\"} 3\n"
      "glimpsor_latency_bucket{host=\"web1\",kind=\"get\",operation=\"image\",le=\"+Inf\"} 3\n"
      "glimpsor_latency_sum{host=\"web1\",kind=\"get\",operation=\"image\"} 0.28\n"
      "glimpsor_latency_count{host=\"web1\",kind=\"get\",operation=\"image\"} 3\n"
      "# TYPE glimpsor_ratio gauge\n"
      "glimpsor_ratio 0.25\n"
      "# TYPE glimpsor_requests_total counter\n"
      "glimpsor_requests_total{host=\"web1\",kind=\"get\",operation=\"image\"} 3\n"
      "glimpsor_requests_total{host=\"web1\",kind=\"get\",operation=\"stats\"} 1\n"
      "# TYPE glimpsor_status_code histogram\n"
      "glimpsor_status_code_bucket{kind=\"error\",le=\"400\"} 0\n"
      "glimpsor_status_code_bucket{kind=\"error\",le=\"410\"} 1\n"
      "glimpsor_status_code_bucket{kind=\"error\",le=\"+Inf\"} 1\n"
      "glimpsor_status_code_sum{kind=\"error\"} 405\n"
      "glimpsor_status_code_count{kind=\"error\"} 1\n"
      "# TYPE glimpsor_status_code_total counter\n"
      "glimpsor_status_code_total{kind=\"400\"} 2\n");
}

// Reading for the exposition must not take anything away from the packaged documents, even in a
// registry that resets at every packaging.
TEST(PrometheusRender, ReadingResetsNothing) {
  auto r = Registry(true);
  r->Add("requests", 2);
  r->SetHistogramValue("latency", 0.5);
  r->SetTextValue("t", "v");
  std::string first = Render(r->Read());
  EXPECT_EQ(Render(r->Read()), first);
  // With the reset flags true this packaging empties the stores, so it has to come after the two
  // renderings.
  Metrics doc = r->FlushMetrics();
  EXPECT_EQ(doc.at("requests").Value, 2);
  EXPECT_EQ(doc.at("latency").Value, nlohmann::json::array({"H[5.0e-01]=1"}));
  EXPECT_EQ(doc.at("t").Value, "v");
  // The packaging reset the stores: the exposition now shows that too.
  EXPECT_EQ(Render(r->Read()), "");
}

}  // namespace
}  // namespace quorvantmetrics::prometheus
