// GET /metrics of the built binary, scraped by a real Prometheus server on loopback: what the
// server stores must agree with the cumulative document of /stats?all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/loglinear/histogram.hpp"
#include "lib/quorvantmetrics/prometheus.hpp"
#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using testing::FreePort;
using testing::Get;
using Json = nlohmann::json;
using std::chrono::seconds;

constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A Prometheus server on 127.0.0.1 scraping one target every second, with its storage in a
// temporary directory. Stopped by its process id.
class Prometheus {
 public:
  // Failures are recorded without throwing, so the object always gets built. Its members then keep
  // an empty directory or a pid of -1, both of which the destructor checks for.
  Prometheus(std::uint16_t target_port) : port_(FreePort()) {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/glimpsor-prom-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Prometheus starts and reads it.
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n  - job_name: glimpsor\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << target_port << "']\n";
    std::vector<std::string> args = {
        kPrometheus,
        "--config.file=" + (dir_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (dir_ / "data").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
        "--log.level=warn",
    };
    // The pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = (dir_ / "output").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the order they were added: descriptor 1 is opened on the file first, then
    // 2 is made a copy of it, so both streams end up in one file.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* envp[] = {nullptr};
    int rc = ::posix_spawn(&pid_, kPrometheus, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number directly. The pid is reset because its value is
    // unspecified after a failure and the destructor would otherwise act on it.
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "unable to start prometheus: " << rc;
    }
  }

  ~Prometheus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      auto until = std::chrono::steady_clock::now() + seconds(20);
      // waitpid with WNOHANG returns 0 while the child still runs. After 20 seconds it is killed
      // and reaped with a blocking wait, so no zombie process remains.
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::error_code ec;
    // Removed after the process has ended, since a running server could still write there. The
    // error code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The one sample of an instant query, or nullopt (no result yet, or several series).
  std::optional<double> Query(const std::string& promql) const {
    auto r =
        Get("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + Escape(promql));
    if (r.status != 200) return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value, and the caller that
    // polls simply tries again.
    Json doc = Json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || doc.value("status", "") != "success") return std::nullopt;
    const Json& result = doc["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    // Prometheus returns a sample as a pair of time and value, with the value written as a string,
    // hence index 1 and stod.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  std::string Output() const {
    std::ifstream in(dir_ / "output");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string Escape(const std::string& s) {
    std::string out;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
        out += static_cast<char>(c);
      } else {
        // Room for a percent sign, two hex digits and the terminator; "{" becomes %7B.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  std::uint16_t port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The member of a /stats document whose name starts with `metric` and holds `tags`.
const Json* Member(const Json& doc, const std::string& metric, const std::string& tags) {
  for (const auto& [name, m] : doc.items()) {
    // Including the "|ST[" separator keeps a metric from matching a longer name that begins the
    // same way. The returned pointer refers into doc, which must outlive it.
    if (name.starts_with(metric + "|ST[") && name.find(tags) != std::string::npos) return &m;
  }
  return nullptr;
}

// The bins of a histogram member of the document ("H[1.2e-03]=5").
std::vector<loglinear::Bin> BinsOf(const Json& m) {
  std::vector<loglinear::Bin> bins;
  for (const auto& t : m["_value"]) {
    std::string s = t.get<std::string>();
    // For "H[1.2e-03]=5" the marker is found at index 9, so the seven characters from index 2 give
    // 1.2e-03 and the text from index 11 gives the count 5.
    auto close = s.find("]=");
    loglinear::Bin b = loglinear::BinOf(std::stod(s.substr(2, close - 2)));
    b.count = std::stoull(s.substr(close + 2));
    bins.push_back(b);
  }
  return bins;
}

TEST(Metrics, PrometheusScrapeAgreesWithStats) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  std::uint16_t port = FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  e2e::Binary g({{"GLIMPSOR_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                 {"GLIMPSOR_WORKERS", "0"},
                 {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
                 {"GLIMPSOR_RILL_PORT", std::to_string(FreePort())}});
  // Polls because the process does not listen as soon as it is started.
  ASSERT_TRUE(
      testing::Eventually([&] { return Get(base + "/health").status == 200; }, seconds(30)));

  // Image requests without a valid address are answered 400 at once and still counted and timed.
  constexpr int kRequests = 25;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(Get(base + "/?url=not-a-page").status, 400);

  auto metrics = Get(base + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("Content-Type"), quorvantmetrics::prometheus::kContentType);
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE glimpsor_requests_total counter\n"));
  // The process figures /stats reads rise and fall, so they are gauges, not counters.
  ASSERT_EQ(Get(base + "/stats").status, 200);
  // Read again after /stats, because the gauges checked below come from the process figures that
  // /stats reads.
  metrics = Get(base + "/metrics");
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE glimpsor_alloc gauge\n"));
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE glimpsor_threads gauge\n"));
  EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE glimpsor_total_alloc_total counter\n"));

  auto stats = Get(base + "/stats?all");
  ASSERT_EQ(stats.status, 200);
  Json doc = Json::parse(stats.body);
  // The closing bracket anchors these as the last tags, so a member with further tags behind them
  // does not match.
  const std::string image = "kind:get,operation:image]";
  const Json* requests = Member(doc, "requests", image);
  const Json* latency = Member(doc, "latency", image);
  ASSERT_TRUE(requests && latency) << stats.body;
  EXPECT_EQ((*requests)["_value"], kRequests);
  std::vector<loglinear::Bin> bins = BinsOf(*latency);

  // Started after the last image request, so even its first scrape sees the final count and the
  // comparisons do not depend on timing.
  Prometheus prom(port);
  // The job label comes from the scrape configuration, the other two from the metric's own tags.
  const std::string sel = R"({job="glimpsor",kind="get",operation="image"})";
  std::optional<double> count;
  // Until the first scrape is stored the query has no result, so an empty optional means try
  // again.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        count = prom.Query("glimpsor_requests_total" + sel);
        return count.has_value();
      },
      seconds(60)))
      << prom.Output();
  EXPECT_EQ(*count, (*requests)["_value"].get<double>());
  // An empty optional compares unequal to a number, so a missing result fails here without being
  // dereferenced.
  EXPECT_EQ(prom.Query("glimpsor_latency_count" + sel), static_cast<double>(kRequests));

  // The median Prometheus estimates lies inside the bin that holds the median of /stats?all.
  std::optional<double> median =
      prom.Query("histogram_quantile(0.5, glimpsor_latency_bucket" + sel + ")");
  ASSERT_TRUE(median.has_value());
  std::uint64_t seen = 0;
  for (const auto& b : bins) {
    seen += b.count;
    // Doubling avoids a fraction: with 25 requests the median bin is the first where the running
    // count reaches 13. Bins of 5, 10 and 10 give 10, then 30, so the second is chosen. This
    // relies on the bins being in ascending order.
    if (2 * seen < kRequests) continue;
    double lo = b.Value();
    // The upper edge comes from the exporter's own conversion of this single bin, so the test uses
    // the same boundary that Prometheus was given.
    auto h = quorvantmetrics::prometheus::Buckets({b});
    double hi = h.buckets.back().le;
    EXPECT_GE(*median, lo) << stats.body;
    EXPECT_LE(*median, hi) << stats.body;
    break;
  }

  // Scraping took nothing away: the cumulative counter is unchanged.
  Json again = Json::parse(Get(base + "/stats?all").body);
  EXPECT_EQ((*Member(again, "requests", image))["_value"], kRequests);
}

}  // namespace
}  // namespace glimpsor
