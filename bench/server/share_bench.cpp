// What shared captures and the image cache save under a burst of identical requests: 100
// concurrent GET /?url=<page> over 10 distinct pages served on loopback, against the same
// service in three set-ups, each with a pool of its own (4 workers, `context` capture mode):
//
//   Burst/alone   sharing off, no cache: every request makes its own capture;
//   Burst/shared  identical requests in flight share one capture (the default);
//   Burst/cached  sharing plus a cache of one hour: after the first burst, no capture at all.
//
// Each iteration is one burst: 100 requests sent at once (page i % 10, each from its own thread
// over its own connection), timed until the last is answered. Counters: requests_per_s (over all
// bursts), page_requests (what the page server received per burst: the captures made), failed
// (answers other than 200 with a PNG). Iteration counts are fixed so that a run is bounded; every
// request is bounded by the client's time limit. Run on an otherwise idle machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/server/server.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace {

namespace config = glimpsor::config;
namespace server = glimpsor::server;
namespace testing = glimpsor::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 100;
constexpr int kPages = 10;

// The path of page `p`. (Built with +=: g++ 12 warns wrongly about `"/p" + std::to_string(p)`.)
std::string PagePath(int p) {
  std::string path = "/p";
  path += std::to_string(p);
  return path;
}

bool IsPng(const std::string& b) {
  return b.size() > 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// The service in one set-up on a loopback port, serving until destroyed.
class Service {
 public:
  Service(bool share, std::chrono::nanoseconds cache_ttl) {
    config::Settings s;
    port_ = testing::FreePort();
    s.server_address = "127.0.0.1:";
    s.server_address += std::to_string(port_);
    s.workers = 4;
    s.capture_mode = config::CaptureMode::Context;
    s.server_timeout = std::chrono::seconds(120);
    s.chromium_timeout = std::chrono::seconds(60);
    s.share_captures = share;
    s.cache_ttl = cache_ttl;
    s.log_path = std::string(1, '-');  // standard error (g++ 12 warns wrongly about = "-")
    s.log_level = "ERROR";
    auto made = server::Server::New(s, glimpsor::logger::Log::New(s));
    if (!made) return;
    srv_ = *made;
    serving_ = std::thread([srv = srv_] {
      if (glimpsor::errors::Status served = srv->Serve(); !served)
        std::fprintf(stderr, "serve failed: %s\n", served.Reason().c_str());
    });
  }
  ~Service() {
    if (srv_) srv_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string Url(const std::string& path) const {
    std::string url = "http://127.0.0.1:";
    url += std::to_string(port_);
    url += path;
    return url;
  }
  std::string Image(const std::string& page) const { return Url("/?url=" + page); }
  // Ready once it answers /ready and has captured one page (its workers' browsers are up).
  bool Ready(const std::string& page) const {
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < until) {
      if (testing::Get(Url("/ready")).status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto r = testing::Get(Image(page));
    return r.status == 200 && IsPng(r.body);
  }

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<server::Server> srv_;
  std::thread serving_;
};

std::size_t PageRequests(const glimpsor::support::pages::PageServer& pages) {
  std::size_t n = 0;
  for (int p = 0; p < kPages; ++p)
    n += pages.Hits(PagePath(p));
  return n;
}

void Burst(benchmark::State& state) {
  const int setup = static_cast<int>(state.range(0));
  glimpsor::support::pages::PageServer pages;
  for (int p = 0; p < kPages; ++p) {
    std::string html = "<html><body><h1>page ";
    html += std::to_string(p);
    html += "</h1><p>a table of figures</p></body></html>";
    pages.SetHtml(PagePath(p), std::move(html));
  }
  pages.SetHtml("/warm", "<html><body>warm</body></html>");
  Service svc(setup != 0, setup == 2 ? std::chrono::hours(1) : std::chrono::nanoseconds(0));
  if (!svc.Ready(pages.Url("/warm"))) {
    state.SkipWithError("the service did not capture the warm-up page");
    return;
  }
  int failed = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> answers;
    answers.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i) {
      const std::string url = svc.Image(pages.Url(PagePath(i % kPages)));
      answers.push_back(std::async(std::launch::async, [url] {
        auto r = testing::Get(url);
        return r.status == 200 && IsPng(r.body);
      }));
    }
    for (auto& a : answers)
      failed += a.get() ? 0 : 1;
  }
  const char* labels[] = {"alone", "shared", "cached"};
  state.SetLabel(labels[setup]);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["page_requests"] = benchmark::Counter(static_cast<double>(PageRequests(pages)),
                                                       benchmark::Counter::kAvgIterations);
  state.counters["failed"] = failed;
}

BENCHMARK(Burst)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
