// Capture latency and throughput with real Chromium, on pages served on loopback.
//
//   ReusedTab/<page>          the floor: one running browser, one tab reused for every capture
//                             (navigate, body wait, probe, screenshot), one capture at a time
//   IsolatedContext/<page>    one running browser, each capture in a page of a fresh isolated
//                             browser context that is disposed of afterwards (a faster capture
//                             mode the driver supports), one capture at a time
//   Pool/<page>/<workers>     the capture pool: every job launches its own browser; each round
//                             hands the pool as many jobs as it has workers, at once
//   Edits/<edit>              as Picture, with one page edit (see Edits)
//   Picture/<options>         one worker of the pool, one capture of the static page at a time,
//                             in the capture mode of GLIMPSOR_CAPTURE_MODE: 0 without options,
//                             1 full_page, 2 format=jpeg (quality 80), 3 format=webp
// <page> is 0 for a static page (captured at "body") and 1 for a probed page (a graph page whose
// "rendered" flag turns true 100 ms after load, captured at ".page-content").
//
// Counters: p50_ms and p90_ms are per-capture latencies (hand-over to delivery); jobs_per_s is
// captures per second of wall time; failed counts jobs that delivered an error. Iteration counts
// are fixed so a run is bounded (each job waits at most 180 s). Run on an otherwise idle machine
// for meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/browser/browser.hpp"
#include "src/config/config.hpp"
#include "src/pool/pool.hpp"
#include "tests/support/pages/page_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using core::Context;
namespace browser = glimpsor::browser;
namespace config = glimpsor::config;
namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;

constexpr auto kJobLimit = std::chrono::seconds(180);

pages::PageServer& Server() {
  static pages::PageServer* server = [] {
    auto* s = new pages::PageServer();
    std::string rows;
    for (int i = 0; i < 40; ++i) {
      rows += "<tr><td>row " + std::to_string(i) + "</td><td>" + std::to_string(i * 37 % 101) +
              "</td></tr>";
    }
    s->SetHtml("/static",
               "<html><head><style>body{font:14px sans-serif}td{padding:2px 8px}</style></head>"
               "<body><h1>Static page</h1><table>" +
                   rows + "</table></body></html>");
    s->SetHtml("/app/graph",
               "<html><body style='margin:0'><h1>Graph</h1>"
               "<div class='page-content' style='width:900px;height:500px;"
               "background:linear-gradient(90deg,#36c,#c63)'>chart</div>"
               "<script>window.Quorvant={graphs:{rendered:false}};"
               "setTimeout(()=>{Quorvant.graphs.rendered=true},100)</script></body></html>");
    return s;
  }();
  return *server;
}

std::string PageUrl(bool probed) {
  return Server().Url(probed ? "/app/graph" : "/static");
}

void Report(benchmark::State& state, std::vector<double> ms, double wall_s, int failed) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size()));
    return ms[std::min(i, ms.size() - 1)];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["jobs_per_s"] = wall_s > 0 ? static_cast<double>(ms.size()) / wall_s : 0;
  state.counters["failed"] = failed;
}

// One capture (viewport, load, body, probe, screenshot) on `page`; false on any failure.
bool CaptureOn(browser::Page& page, const Context& job, const std::string& url,
               const pool::Probe& probe, bool set_viewport) {
  bool ok = !set_viewport || static_cast<bool>(page.SetViewport(job, {1260, 920}));
  ok = ok && static_cast<bool>(page.Navigate(job, url)) &&
       static_cast<bool>(page.WaitVisible(job, "body"));
  if (ok && !probe.expression.empty()) {
    for (bool rendered = false; ok && !rendered;) {
      auto r = page.EvaluateBool(job, probe.expression);
      ok = r.Ok();
      rendered = ok && *r;
    }
  }
  return ok && page.ScreenshotElement(job, probe.selector).Ok();
}

void ReusedTab(benchmark::State& state) {
  const bool probed = state.range(0) != 0;
  const std::string url = PageUrl(probed);
  const pool::Probe probe = pool::ChooseProbe(url);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto b = browser::Browser::Launch(ctx);
  if (!b) {
    state.SkipWithError(b.Reason().c_str());
    return;
  }
  auto page = (*b)->FirstPage();
  (void)page->SetViewport(ctx, {1260, 920});  // the default size does when this fails
  std::vector<double> ms;
  int failed = 0;
  double wall = 0;
  for (auto _ : state) {
    auto [job, release] = Context::WithTimeout(ctx, kJobLimit);
    auto t0 = Clock::now();
    bool ok = CaptureOn(*page, job, url, probe, false);
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    release();
    wall += d / 1000;
    ms.push_back(d);
    failed += ok ? 0 : 1;
  }
  Report(state, std::move(ms), wall, failed);
  (*b)->Close();
  cancel();
}

void IsolatedContext(benchmark::State& state) {
  const bool probed = state.range(0) != 0;
  const std::string url = PageUrl(probed);
  const pool::Probe probe = pool::ChooseProbe(url);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto b = browser::Browser::Launch(ctx);
  if (!b) {
    state.SkipWithError(b.Reason().c_str());
    return;
  }
  std::vector<double> ms;
  int failed = 0;
  double wall = 0;
  for (auto _ : state) {
    auto [job, release] = Context::WithTimeout(ctx, kJobLimit);
    auto t0 = Clock::now();
    auto page = (*b)->NewIsolatedPage(job);
    bool ok = page.Ok() && CaptureOn(**page, job, url, probe, true);
    double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (page) (void)(*page)->Close(job);  // what is left ends with the browser
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    release();
    ms.push_back(d);
    failed += ok ? 0 : 1;
  }
  Report(state, std::move(ms), wall, failed);
  (*b)->Close();
  cancel();
}

// Hands `n` jobs for `request` to the pool at once and waits for all of them; appends their
// latencies.
int RunRound(pool::Pool& p, const pool::CaptureRequest& request, int n, std::vector<double>* ms) {
  // What the jobs' handlers record; shared with them, since a handler may run after the round
  // gave up at its time limit.
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::int64_t> done_ns;  // 0 until the job delivered
    std::vector<bool> ok;
  };
  auto round = std::make_shared<Round>();
  round->done_ns.assign(n, 0);
  round->ok.assign(n, false);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kJobLimit);
  auto t0 = Clock::now();
  std::vector<std::shared_ptr<pool::Capture>> jobs;
  for (int i = 0; i < n; ++i) {
    jobs.push_back(pool::NewCapture(ctx, request));
    jobs.back()->Result().OnDone([round, i](glimpsor::errors::Result<pool::Picture> r) {
      std::lock_guard lock(round->mu);
      round->done_ns[i] = Clock::now().time_since_epoch().count();
      round->ok[i] = r.Ok();
      ++round->done;
      round->cv.notify_all();
    });
  }
  for (auto& j : jobs)
    p.Enqueue(j);
  {
    auto reg = ctx.OnDone([round] {
      std::lock_guard lock(round->mu);
      round->cv.notify_all();
    });
    std::unique_lock lock(round->mu);
    round->cv.wait(lock, [&] { return ctx.Done() || round->done == n; });
    lock.unlock();
    ctx.Unregister(reg);
  }
  int failed = 0;
  std::lock_guard lock(round->mu);
  for (int i = 0; i < n; ++i) {
    failed += round->ok[i] ? 0 : 1;
    std::int64_t done = round->done_ns[i];
    if (done == 0) done = Clock::now().time_since_epoch().count();
    ms->push_back(static_cast<double>(done - t0.time_since_epoch().count()) / 1e6);
  }
  cancel();
  return failed;
}

// Rounds of `workers` jobs for `request` on a pool of that many workers.
void RunPool(benchmark::State& state, const pool::CaptureRequest& request, int workers) {
  // The capture mode and the browser come from the environment, as for the service.
  config::Settings settings = config::Load();
  settings.workers = static_cast<std::uint64_t>(workers);
  settings.chromium_timeout = std::chrono::seconds(180);
  auto p = pool::New(settings, nullptr);
  // Warm-up round, not measured: the workers' own browsers start meanwhile.
  std::vector<double> warm;
  RunRound(*p, request, workers, &warm);
  std::vector<double> ms;
  int failed = 0;
  double wall = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    failed += RunRound(*p, request, workers, &ms);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  Report(state, std::move(ms), wall, failed);
  p->Close();
  p.reset();
}

void Pool(benchmark::State& state) {
  RunPool(state, {PageUrl(state.range(0) != 0), {}}, static_cast<int>(state.range(1)));
}

void Picture(benchmark::State& state) {
  pool::CaptureRequest request{PageUrl(false), {}};
  switch (state.range(0)) {
    case 1:
      request.options.full_page = true;
      break;
    case 2:
      request.options.format = pool::ImageFormat::Jpeg;
      break;
    case 3:
      request.options.format = pool::ImageFormat::Webp;
      break;
    default:
      break;
  }
  RunPool(state, request, 1);
}

// What each page edit costs on the static page, which none of them changes: 0 none,
// 1 block_cookie_banners (GLIMPSOR_BLOCKER_DIR names the installed rules), 2 hide_selectors and
// remove_selectors, 3 css, 4 script, 5 click, 6 block_resources=image, 7 block_urls, 8 block_ads
// (GLIMPSOR_AD_LISTS names the lists; their engine is loaded by the first capture).
void Edits(benchmark::State& state) {
  pool::CaptureRequest request{PageUrl(false), {}};
  pool::PageEdits& e = request.options.edits;
  switch (state.range(0)) {
    case 1:
      e.block_cookie_banners = true;
      break;
    case 2:
      e.hide_selectors = {"#nothing", ".chat-widget"};
      e.remove_selectors = {"aside.nothing"};
      break;
    case 3:
      e.css = "p { letter-spacing: 0 }";
      break;
    case 4:
      e.script = "document.title";
      break;
    case 5:
      e.click = "body";
      break;
    case 6:
      e.block_resources = {"image"};
      break;
    case 7:
      e.block_urls = {"*/ads/*", "*://tracker.invalid/*"};
      break;
    case 8:
      e.block_ads = true;
      break;
    default:
      break;
  }
  RunPool(state, request, 1);
}

BENCHMARK(ReusedTab)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IsolatedContext)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Picture)->DenseRange(0, 3)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Edits)->DenseRange(0, 8)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pool)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Pool)
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Pool)
    ->Args({0, 4})
    ->Args({1, 4})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
