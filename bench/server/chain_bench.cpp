// What the image endpoint's request chain costs on top of the capture it wraps, with telemetry on,
// measured in one run against one page served on loopback.
//
// The service is assembled in process exactly as the binary assembles it: log entries and spans
// are published to a broker peer on loopback, metrics are recorded and submitted every second to a
// trap server on loopback, and the log file is written at the default level. A second capture pool
// of the same size stands beside the service's own and is driven directly, so both sides capture
// the same page with the same settings.
//
//   ImageEndpoint    each iteration is one pair: a bare capture (job handed to the pool, PNG read
//                    from its result queue) and a GET /?url=<page> through the whole chain (HTTP,
//                    headers, log, trace, stats, context, endpoint, PNG response), in alternating
//                    order so neither side always runs on a warmer machine.
//                    Counters: bare_p50_ms, chain_p50_ms, overhead_p50_ms (median of the per-pair
//                    differences), overhead_mean_ms and overhead_sd_ms, failed (pairs with an
//                    error on either side; left out of the figures).
//   ChainOnly/health GET /health through the same chain: the chain's fixed cost without a capture.
//   ChainOnly/invalid GET /?url=ftp://... through the image endpoint's error path (ERROR log line,
//                    error statistics, span tags): the dearest path that does not capture.
//                    Counters: p50_us, p90_us, failed, and broker_records / trap_submissions:
//                    what the broker peer and the trap have received since the service started,
//                    the evidence that telemetry was flowing while it was measured.
// The HTTP client keeps its connection open between requests. Iteration counts are fixed so a run
// is bounded; every capture is bounded by the job limit below. Run on an otherwise idle machine.
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/pool.hpp"
#include "src/server/assembly.hpp"
#include "src/server/server.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using core::Context;
namespace config = glimpsor::config;
namespace pool = glimpsor::pool;
namespace server = glimpsor::server;
namespace pages = glimpsor::support::pages;

constexpr auto kJobLimit = std::chrono::seconds(120);
constexpr long kRequestLimitSeconds = 120;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A keep-alive HTTP client on one libcurl handle.
class Client {
 public:
  Client() : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, kRequestLimitSeconds);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status of GET `url` (0 when the exchange failed); the body is kept in Body().
  long Get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& Body() const { return body_; }

 private:
  static size_t Collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
  std::string body_;
};

bool IsPng(const std::string& b) {
  return b.size() > 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// The assembled service on a loopback port, its broker peer, its trap, the page it captures and a
// bare pool of the same size; built once for the whole run and stopped at exit.
class Service {
 public:
  static Service& Get() {
    static Service s;
    return s;
  }

  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  std::string Url(const std::string& path_and_query) const { return base_ + path_and_query; }
  const std::string& Page() const { return page_; }
  pool::Pool& Bare() { return *bare_; }

  // Records the broker and the trap received during the run, for the report.
  std::size_t Published() const { return peer_.RecordCount(); }
  std::size_t Submissions() const { return trap_->Requests().size(); }

  ~Service() {
    if (srv_) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      srv_->Shutdown(ctx);
      cancel();
    }
    if (serving_.joinable()) serving_.join();
    if (bare_) {
      bare_->Close();
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      bare_->Wait(ctx);
      cancel();
    }
    peer_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  static rill_broker::Options BrokerOptions() {
    rill_broker::Options o;
    o.hb_count = -1;         // a live broker for the whole run
    o.keep_records = false;  // count what arrives, keep nothing
    return o;
  }

  Service() : peer_(BrokerOptions()), trap_(glimpsor::support::TrapServer::StartHttp()) {
    char tmpl[] = "/tmp/glimpsor-chain-bench-XXXXXX";
    if (const char* d = ::mkdtemp(tmpl)) dir_ = d;
    std::string rows;
    for (int i = 0; i < 40; ++i) {
      rows += "<tr><td>row " + std::to_string(i) + "</td><td>" + std::to_string(i * 37 % 101) +
              "</td></tr>";
    }
    pages_.SetHtml("/static",
                   "<html><head><style>body{font:14px sans-serif}td{padding:2px 8px}</style>"
                   "</head><body><h1>Static page</h1><table>" +
                       rows + "</table></body></html>");
    page_ = pages_.Url("/static");

    const std::string port = std::to_string(rill_broker::Peer::FreePort());
    base_ = "http://127.0.0.1:" + port;
    config::Settings settings = config::Load();
    settings.server_address = "127.0.0.1:" + port;
    settings.workers = 1;
    settings.chromium_timeout = std::chrono::seconds(120);
    settings.server_timeout = std::chrono::seconds(120);
    settings.log_path = (dir_ / "glimpsor.log").string();
    settings.rill_host = "127.0.0.1";
    settings.rill_port = peer_.Port();
    settings.rill_pass = "bench-pass";
    settings.stats_interval = "1s";
    settings.stats_submission_url = trap_->URL("/write/glimpsor-bench");

    auto made =
        server::Server::New(settings, glimpsor::logger::Log::New(settings), server::Assemble);
    if (!made) {
      error_ = "unable to assemble the service";
      return;
    }
    srv_ = *std::move(made);
    serving_ = std::thread([s = srv_] {
      if (glimpsor::errors::Status served = s->Serve(); !served)
        std::fprintf(stderr, "serve failed: %s\n", served.Failure()->Text().c_str());
    });
    bare_ = pool::New(settings, nullptr);

    // Ready once the service answers and each pool has delivered one capture (the workers' own
    // browsers start meanwhile).
    Client c;
    auto until = Clock::now() + std::chrono::seconds(60);
    while (c.Get(Url("/health")) != 200 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.Get(Url("/?url=" + page_)) != 200 || !IsPng(c.Body())) {
      error_ = "the service did not capture the page: " + c.Body();
      return;
    }
    if (!CaptureBare(*bare_, page_)) {
      error_ = "the bare pool did not capture the page";
      return;
    }
    ready_ = true;
  }

 public:
  // One job through `p`: true when it delivered a PNG.
  static bool CaptureBare(pool::Pool& p, const std::string& url) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kJobLimit);
    auto job = pool::NewCapture(ctx, url);
    // The job's one result: the image, or the error it failed with.
    auto png = std::make_shared<std::promise<bool>>();
    auto delivered = png->get_future();
    job->Result().OnDone([png](glimpsor::errors::Result<glimpsor::pool::Picture> r) {
      png->set_value(r && IsPng(r->bytes));
    });
    const bool ok = p.Enqueue(job) && delivered.wait_for(kJobLimit) == std::future_status::ready &&
                    delivered.get();
    cancel();
    return ok;
  }

 private:
  std::filesystem::path dir_;
  pages::PageServer pages_;
  rill_broker::Peer peer_;
  std::unique_ptr<glimpsor::support::TrapServer> trap_;
  std::shared_ptr<server::Server> srv_;
  std::thread serving_;
  std::shared_ptr<pool::Pool> bare_;
  std::string base_;
  std::string page_;
  std::string error_;
  bool ready_ = false;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void ImageEndpoint(benchmark::State& state) {
  Service& svc = Service::Get();
  if (!svc.Ready()) {
    state.SkipWithError(svc.Error().c_str());
    return;
  }
  const std::string url = svc.Url("/?url=" + svc.Page());
  Client client;
  std::vector<double> bare, chain, diff;
  int failed = 0;
  bool bare_first = true;
  for (auto _ : state) {
    double b = 0, c = 0;
    bool ok = true;
    for (int side = 0; side < 2; ++side) {
      auto t0 = Clock::now();
      if ((side == 0) == bare_first) {
        ok = Service::CaptureBare(svc.Bare(), svc.Page()) && ok;
        b = Ms(Clock::now() - t0);
      } else {
        ok = client.Get(url) == 200 && IsPng(client.Body()) && ok;
        c = Ms(Clock::now() - t0);
      }
    }
    bare_first = !bare_first;
    if (!ok) {
      ++failed;
      continue;
    }
    bare.push_back(b);
    chain.push_back(c);
    diff.push_back(c - b);
  }
  double mean = diff.empty() ? 0 : std::accumulate(diff.begin(), diff.end(), 0.0) / diff.size();
  double var = 0;
  for (double d : diff)
    var += (d - mean) * (d - mean);
  state.counters["bare_p50_ms"] = Percentile(bare, 0.5);
  state.counters["chain_p50_ms"] = Percentile(chain, 0.5);
  state.counters["overhead_p50_ms"] = Percentile(diff, 0.5);
  state.counters["overhead_mean_ms"] = mean;
  state.counters["overhead_sd_ms"] = diff.size() > 1 ? std::sqrt(var / (diff.size() - 1)) : 0;
  state.counters["failed"] = failed;
}

void ChainOnly(benchmark::State& state) {
  Service& svc = Service::Get();
  if (!svc.Ready()) {
    state.SkipWithError(svc.Error().c_str());
    return;
  }
  const bool health = state.range(0) == 0;
  const std::string url = svc.Url(health ? "/health" : "/?url=ftp://127.0.0.1/page");
  const long want = health ? 200 : 400;
  Client client;
  std::vector<double> us;
  int failed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = client.Get(url) == want;
    us.push_back(Ms(Clock::now() - t0) * 1000);
    failed += ok ? 0 : 1;
  }
  state.SetLabel(health ? "health" : "invalid");
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p90_us"] = Percentile(us, 0.9);
  state.counters["failed"] = failed;
  state.counters["broker_records"] = static_cast<double>(svc.Published());
  state.counters["trap_submissions"] = static_cast<double>(svc.Submissions());
}

BENCHMARK(ImageEndpoint)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChainOnly)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
