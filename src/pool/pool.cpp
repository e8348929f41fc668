#include "src/pool/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>

#include "lib/core/text.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/intercept.hpp"
#include "src/config/config.hpp"
#include "src/target/proxy.hpp"

namespace glimpsor::pool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNavigateFailed = "unable to navigate to url";
constexpr const char* kEvaluateFailed = "unable to evaluate rendering";
constexpr const char* kCaptureFailed = "unable to capture rendered image";
constexpr const char* kNoWorker = "no capture worker is running";

// The worker's own browser must be up within this, like an image request.
constexpr auto kLaunchLimit = std::chrono::seconds(20);
// Back-off between relaunches of a worker browser that died.
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// An idle worker looks at its browser this often, and gives it this long to answer.
constexpr auto kIdleCheck = std::chrono::seconds(1);
constexpr auto kPingLimit = std::chrono::seconds(5);
// Clean-up after a job (disposing of its context, clearing the reused page).
constexpr auto kCleanupLimit = std::chrono::seconds(5);

// Switches of the warm modes' worker browsers that keep what no capture needs from starting:
// - services: the on-device model service, optimisation hints, component updates, media routing;
// - the back-forward cache and the proactive browsing-instance swap: a page navigated away from is
//   not kept alive, and the page mode's reused page stays in its renderer process between jobs
//   instead of paying a new one per job (about half of that mode's CPU per capture);
// - the omnibox popup pages every new window loads in renderers of their own, and the spare
//   renderer kept ready beside each page (the process limit): each browser context of the context
//   mode starts one renderer instead of four, about half of that mode's CPU per capture. Processes
//   are never shared between browser contexts, whatever the limit.
const std::vector<std::string>& WarmSwitches() {
  static const std::vector<std::string> kSwitches = {
      "--disable-component-update",
      "--disable-features=OptimizationGuideModelDownloading,OptimizationHintsFetching,"
      "OptimizationTargetPrediction,OptimizationHints,OnDeviceModelService,MediaRouter,"
      "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
      "BackForwardCache,ProactivelySwapBrowsingInstance,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
      "WebUIOmniboxFullPopup",
      "--no-service-autorun",
      "--renderer-process-limit=1",
  };
  return kSwitches;
}

// The one place where a failure of the browser driver becomes an error of the service: the
// driver's reason is the error's text. nullptr for success.
errors::Err ToErr(const browser::Status& s) {
  return s ? nullptr : errors::Plain(s.Reason());
}
template <class T>
errors::Err ToErr(const browser::Result<T>& r) {
  return ToErr(r.GetStatus());
}

struct Failure {
  const char* message;  // what the requester is told
  errors::Err cause;    // the failure behind it
};

using Outcome = std::variant<std::string, Failure>;

std::chrono::nanoseconds Since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
}

// Launches a browser that lives until the caller ends it with `release`: its context is its own,
// not the worker's, so that a job running in it outlives the pool's Close. The launch itself must
// finish within kLaunchLimit and is abandoned when `abort` ends.
browser::Result<std::unique_ptr<browser::Browser>> LaunchWithin(
    const core::Context& abort, const browser::LaunchOptions& options, core::CancelFunc& release) {
  auto [bctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto [limit, stop_limit] = core::Context::WithTimeout(abort, kLaunchLimit);
  auto reg = limit.OnDone([cancel = cancel] { cancel(); });
  auto launched = browser::Browser::Launch(bctx, options);
  limit.Unregister(reg);
  const bool timed_out = limit.Err() == core::End::DeadlineExceeded && !abort.Done();
  stop_limit();
  if (launched && bctx.Done()) {
    // Abandoned just as it came up.
    (*launched)->Close();
    return browser::Status::Fail("the launch was abandoned");
  }
  if (!launched) {
    cancel();
    if (timed_out)
      return browser::Status::Fail("chromium did not start within 20s: " + launched.Reason());
    return launched.GetStatus();
  }
  release = cancel;
  return launched;
}

// The steps of one capture in `page`; `stage` follows the step, so that an exception thrown
// inside a step ends the job with that step's message.
Outcome Shoot(const core::Context& ctx, const config::Settings& settings, const std::string& url,
              browser::Page& page, const char*& stage, Observer* obs) {
  auto phase = [&](std::string_view name, Clock::time_point t0) {
    if (obs) obs->Phase(name, Since(t0));
  };
  stage = kNavigateFailed;
  auto t0 = Clock::now();
  browser::Status s = page.SetViewport(ctx, settings.chromium_width, settings.chromium_height);
  if (s) s = page.Navigate(ctx, url);
  if (s) s = page.WaitVisible(ctx, "body");
  if (!s) return Failure{kNavigateFailed, ToErr(s)};
  phase("navigate", t0);

  Probe probe = ChooseProbe(url);
  if (!probe.expression.empty()) {
    // Polled until the page reports it has finished drawing; the job's time limit ends a page
    // that never does.
    stage = kEvaluateFailed;
    t0 = Clock::now();
    if (browser::Status done = page.WaitTrue(ctx, probe.expression); !done) {
      return Failure{kEvaluateFailed, ToErr(done)};
    }
    phase("render", t0);
  }

  stage = kCaptureFailed;
  t0 = Clock::now();
  auto png = page.ScreenshotElement(ctx, probe.selector, settings.max_capture_height,
                                    settings.max_capture_width);
  if (!png) return Failure{kCaptureFailed, ToErr(png)};
  phase("screenshot", t0);
  return std::move(*png);
}

}  // namespace

Probe ChooseProbe(std::string_view url) {
  if (url.find("graph") != std::string_view::npos) {
    return {"Quorvant.graphs.rendered || false;", ".page-content"};
  }
  if (url.find("dashboard") != std::string_view::npos) {
    return {"Quorvant.dashboards.rendered || false;", ".page-content"};
  }
  if (url.find("worksheet") != std::string_view::npos) {
    return {"Quorvant.worksheets.rendered || false;", ".page-content"};
  }
  return {"", "body"};
}

// ---------------------------------------------------------------------------------------------
// Capture

Capture::Capture(core::Context ctx, std::string url)
    : url_(std::move(url)),
      ctx_(std::move(ctx)),
      errs_(std::make_shared<core::Chan<errors::Err>>(ErrChanLen)),
      res_(std::make_shared<core::Chan<std::string>>(ResChanLen)) {}

std::shared_ptr<Capture> NewCapture(core::Context ctx, std::string url) {
  return std::make_shared<Capture>(std::move(ctx), std::move(url));
}

std::shared_ptr<core::Chan<errors::Err>> Capture::Errors() const {
  std::shared_lock lock(mu_);
  return errs_;
}

std::shared_ptr<core::Chan<std::string>> Capture::Results() const {
  std::shared_lock lock(mu_);
  return res_;
}

void Capture::Close() {
  std::unique_lock lock(mu_);
  if (errs_) {
    errs_->Close();
    errs_.reset();
  }
  if (res_) {
    res_->Close();
    res_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// Pool

// The worker's own browser and, in the warm modes, the page its next job runs in.
struct Pool::Own {
  std::unique_ptr<browser::Browser> br;
  core::CancelFunc release;             // ends the browser's context
  std::shared_ptr<browser::Page> page;  // prepared while idle; page mode: then reused
  std::int64_t jobs = 0;                // jobs run since the browser was launched
  bool proxied = false;                 // launched to connect through the target proxy
  bool replace = false;                 // a job left something behind only a new browser ends
};

Pool::Pool(config::Settings settings, std::shared_ptr<logger::Logger> log,
           std::shared_ptr<Observer> observer)
    : settings_(std::move(settings)), log_(std::move(log)), observer_(std::move(observer)) {}

std::shared_ptr<Pool> New(config::Settings settings, std::shared_ptr<logger::Logger> log,
                          std::shared_ptr<Observer> observer) {
  browser::SweepProfiles();
  std::shared_ptr<Pool> p(new Pool(std::move(settings), std::move(log), std::move(observer)));
  p->ch_ = std::make_shared<core::Chan<std::shared_ptr<Capture>>>(PoolChanLen);
  const std::uint64_t n = p->settings_.workers;
  p->started_ = n;
  const std::size_t started =
      p->workers_.Start(n, [raw = p.get()](const core::Context& ctx) { raw->Worker(ctx); });
  if (started < n) {
    p->started_ = started;
    if (p->log_) {
      p->log_->Error(errors::Plain(std::strerror(EAGAIN)), "unable to start worker");
    }
  }
  return p;
}

Pool::~Pool() {
  Close();
  // Joined here, before the members the workers use are destroyed.
  workers_.Join();
  CloseProxy();
}

errors::Err Pool::LaunchOptionsFor(std::string executable, bool warm,
                                   browser::LaunchOptions& options, bool& proxied) {
  options.executable = std::move(executable);
  options.extra_switches.clear();
  if (warm) options.extra_switches = WarmSwitches();
  options.search_path = settings_.search_path;
  const target::Rule rule = target::CurrentRule(settings_);
  proxied = target::Applies(rule);
  if (!proxied) return nullptr;
  std::lock_guard lock(proxy_mu_);
  if (!proxy_) {
    target::Proxy::Options po;
    po.idle_limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.chromium_timeout);
    po.rule = [settings = settings_] { return target::CurrentRule(settings); };
    po.refused = [this](const std::string& host, std::uint16_t port) {
      if (log_) {
        log_->Write(core::Context::Background(), logger::LvlDebug, nullptr,
                    core::Json{{"host", host}, {"port", port}}, "target connection refused");
      }
      if (observer_) observer_->ConnectionRefused();
    };
    errors::Err err;
    proxy_ = target::Proxy::Start(std::move(po), err);
    if (!proxy_) return err;
  }
  auto sw = target::BrowserSwitches(rule, proxy_->Port());
  options.extra_switches.insert(options.extra_switches.end(), sw.begin(), sw.end());
  return nullptr;
}

void Pool::CloseProxy() {
  std::lock_guard lock(proxy_mu_);
  if (proxy_) proxy_->Close();
}

std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> Pool::Queue() const {
  std::shared_lock lock(mu_);
  return ch_;
}

bool Pool::NoWorker() const {
  const std::size_t started = started_;
  return started > 0 && gone_ >= started;
}

Admission Pool::TryGet(const std::shared_ptr<Capture>& c) {
  auto ch = Queue();
  if (!c || !ch || closed_) return Admission::Closed;
  if (NoWorker()) return Admission::NoWorker;
  const std::int64_t limit = settings_.queue_limit;
  if (limit > 0 && ch->Len() >= static_cast<std::size_t>(limit)) return Admission::QueueLimit;
  switch (ch->TrySend(c)) {
    case core::ChanStatus::Ok:
      break;
    case core::ChanStatus::Full:
      return Admission::Full;
    default:
      return Admission::Closed;
  }
  // The last worker may have stopped between the check and the send: then nothing would take it.
  if (NoWorker()) FailQueued();
  Changed();
  return Admission::Queued;
}

bool Pool::Get(const std::shared_ptr<Capture>& c) {
  if (!c) return false;
  auto ch = Queue();
  if (!ch || NoWorker()) return false;
  // The wait for room ends with the pool's close or with the requester's context.
  if (ch->Send(c->Ctx(), c) != core::ChanStatus::Ok) return false;
  if (NoWorker()) FailQueued();
  Changed();
  return true;
}

std::uint64_t Pool::WatchRoom(std::function<void()> w) {
  std::lock_guard lock(room_mu_);
  std::uint64_t id = next_room_++;
  room_.emplace(id, std::move(w));
  return id;
}

void Pool::UnwatchRoom(std::uint64_t id) {
  std::lock_guard lock(room_mu_);
  room_.erase(id);
}

void Pool::NotifyRoom() {
  std::lock_guard lock(room_mu_);
  for (auto& [id, w] : room_)
    w();
}

Load Pool::GetLoad() const {
  Load l;
  if (auto ch = Queue()) {
    l.queued = ch->Len();
    l.limit = ch->Cap();
  }
  const std::int64_t limit = settings_.queue_limit;
  if (limit > 0) l.limit = std::min<std::size_t>(l.limit, static_cast<std::size_t>(limit));
  l.busy = busy_;
  l.live = live_;
  l.browsers = browsers_;
  l.closed = closed_;
  l.no_worker = NoWorker();
  return l;
}

void Pool::Changed() {
  if (observer_) observer_->LoadChanged(GetLoad());
}

void Pool::FailQueued() {
  if (auto ch = Queue()) {
    while (auto job = ch->TryRecv()) {
      if (!*job) continue;
      if (auto errs = (*job)->Errors()) {
        errs->TrySend(errors::Share(errors::New(errors::ErrUnavailable, kNoWorker)));
      }
      (*job)->Close();
    }
  }
  NotifyRoom();
}

void Pool::WorkerGone() {
  ++gone_;
  if (NoWorker() && !closed_) FailQueued();
  Changed();
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  workers_.Cancel();
  if (ch_) ch_->Close();
  lock.unlock();
  NotifyRoom();
}

bool Pool::Wait(const core::Context& ctx) {
  if (!workers_.Wait(ctx)) return false;
  // No browser of the pool is left to connect through the proxy.
  CloseProxy();
  return true;
}

void Pool::Worker(const core::Context& ctx) {
  if (log_) log_->Write(ctx, logger::LvlInfo, nullptr, {}, "starting worker");
  struct Stopped {
    const Pool* pool;
    const core::Context& ctx;
    ~Stopped() {
      if (pool->log_) pool->log_->Write(ctx, logger::LvlInfo, nullptr, {}, "worker stopped");
    }
  } stopped{this, ctx};

  const bool warm = settings_.capture_mode != config::CaptureMode::Browser;
  const std::string& executable = settings_.chromium_path;

  Own own;
  auto launch = [&]() -> browser::Status {
    browser::LaunchOptions options;
    bool proxied = false;
    if (errors::Err e = LaunchOptionsFor(executable, warm, options, proxied)) {
      return browser::Status::Fail(e->Text());
    }
    core::CancelFunc release;
    auto b = LaunchWithin(ctx, options, release);
    if (!b) return b.GetStatus();
    own.br = std::move(*b);
    own.release = release;
    own.jobs = 0;
    own.proxied = proxied;
    ++browsers_;
    ++live_;
    Changed();
    return browser::Status();
  };
  // Ends the worker's browser (killed, reaped, profile removed) and its prepared page.
  auto drop = [&] {
    if (!own.br) return;
    own.page.reset();
    own.br->Close();
    own.br.reset();
    own.release();
    --browsers_;
    --live_;
    Changed();
  };
  // In the warm modes the next job's context and page are made while the worker is idle: in
  // context mode for every job, in page mode for the first job and after a page was replaced.
  auto prepare = [&] {
    if (!warm || !own.br || own.page) return;
    auto [pctx, stop] = core::Context::WithTimeout(ctx, kLaunchLimit);
    auto page = own.br->NewIsolatedPage(pctx);
    stop();
    if (page) own.page = std::move(*page);
  };
  auto healthy = [&] {
    if (!own.br) return false;
    // Not bound to the worker's context: a job taken after the pool was closed still runs.
    auto [pctx, stop] = core::Context::WithTimeout(core::Context::Background(), kPingLimit);
    browser::Status s = own.br->Ping(pctx);
    stop();
    if (!s && !ctx.Done() && log_) {
      log_->Write(ctx, logger::LvlError, ToErr(s), {}, "chromium browser is gone, restarting it");
    }
    return static_cast<bool>(s);
  };
  // Launches a replacement for a browser that is gone; true when it is up.
  auto relaunch = [&] {
    if (browser::Status s = launch(); !s) {
      if (log_ && !ctx.Done()) {
        log_->Write(ctx, logger::LvlError, ToErr(s), {}, "unable to restart chromium browser");
      }
      return false;
    }
    if (log_) log_->Write(ctx, logger::LvlInfo, nullptr, {}, "chromium browser restarted");
    prepare();
    return true;
  };

  if (browser::Status s = launch(); !s) {
    if (log_) {
      log_->Write(ctx, logger::LvlError, ToErr(s), {}, "unable to start chromium browser");
    }
    WorkerGone();
    return;
  }
  prepare();

  auto ch = Queue();
  auto backoff = std::chrono::duration_cast<Clock::duration>(kFirstBackoff);
  while (ch && !ctx.Done()) {
    if (!own.br) {
      if (ctx.WaitFor(backoff)) break;
      if (!relaunch()) {
        backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      continue;
    }
    // The end of the worker's context (the pool was closed) or a closed, drained queue stops it;
    // every kIdleCheck without a job the worker looks at its browser.
    auto [tick, stop_tick] = core::Context::WithTimeout(ctx, kIdleCheck);
    core::ChanStatus st = core::ChanStatus::Ok;
    auto job = ch->Recv(tick, &st);
    stop_tick();
    if (job) {
      NotifyRoom();
      // A browser that died while the worker waited (killed, crashed) is replaced before the job
      // runs.
      if (warm && *job && !healthy()) {
        drop();
        relaunch();
      }
      bool ok = *job ? Run(ctx, *job, own) : true;
      if (warm) {
        ++own.jobs;
        const std::int64_t recycle = settings_.chromium_recycle;
        const bool replace = std::exchange(own.replace, false);
        if ((!ok || replace) && !healthy()) {
          drop();  // relaunched after the back-off
        } else if (replace) {
          // The browser answers, but kept what the job left: replaced before the next job.
          drop();
          relaunch();
        } else if (recycle > 0 && own.jobs >= recycle) {
          // Replaced between jobs: the new browser is up before the old one goes.
          Own old;
          std::swap(old.br, own.br);
          std::swap(old.release, own.release);
          own.page.reset();
          --live_;
          if (browser::Status s = launch(); !s && log_ && !ctx.Done()) {
            log_->Write(ctx, logger::LvlError, ToErr(s), {}, "unable to restart chromium browser");
          } else if (s && log_) {
            log_->Write(ctx, logger::LvlInfo, nullptr, {}, "chromium browser recycled");
          }
          old.br->Close();
          old.br.reset();
          old.release();
          --browsers_;
          Changed();
        }
        prepare();
      }
      continue;
    }
    if (st == core::ChanStatus::Closed || ctx.Done()) break;
    if (!healthy()) drop();
  }
  drop();
}

bool Pool::Run(const core::Context& worker_ctx, const std::shared_ptr<Capture>& c, Own& own) {
  std::string url;
  std::shared_ptr<core::Chan<errors::Err>> errs;
  std::shared_ptr<core::Chan<std::string>> res;
  core::Context parent;
  {
    std::shared_lock lock(c->mu_);
    url = c->url_;
    errs = c->errs_;
    res = c->res_;
    parent = c->ctx_;
  }
  ++busy_;
  Changed();
  // The job runs in the requester's context plus the capture time limit.
  auto [job_ctx, release_job] = core::Context::WithTimeout(parent, settings_.chromium_timeout);
  const config::CaptureMode mode = settings_.capture_mode;
  Observer* obs = observer_.get();

  std::unique_ptr<browser::Browser> br;  // browser mode: the job's own browser
  std::shared_ptr<browser::Page> page;
  const char* stage = kNavigateFailed;
  Outcome outcome;
  try {
    outcome = [&]() -> Outcome {
      auto t0 = Clock::now();
      if (mode == config::CaptureMode::Browser) {
        // A browser of its own for the job (executable from the search list), bound to the job
        // context.
        browser::LaunchOptions options;
        bool proxied = false;
        if (errors::Err e = LaunchOptionsFor(browser::FindExecutable(settings_.search_path), false,
                                             options, proxied)) {
          return Failure{kNavigateFailed, e};
        }
        auto launched = browser::Browser::Launch(job_ctx, options);
        if (!launched) return Failure{kNavigateFailed, ToErr(launched)};
        br = std::move(*launched);
        ++browsers_;
        page = br->FirstPage();
        if (obs) obs->Phase("launch", Since(t0));
      } else {
        if (!own.br)
          return Failure{kNavigateFailed, errors::Plain("the worker's browser is not running")};
        page = std::move(own.page);
        if (!page) {
          auto made = own.br->NewIsolatedPage(job_ctx);
          if (!made) return Failure{kNavigateFailed, ToErr(made)};
          page = std::move(*made);
        }
        if (obs) obs->Phase("context", Since(t0));
      }
      // Under a restricting target rule every request the page makes is checked while it loads.
      auto guard = browser::RequestGuard::Start(job_ctx, *page, target::CurrentRule(settings_));
      if (!guard) return Failure{kNavigateFailed, ToErr(guard)};
      return Shoot(job_ctx, settings_, url, *page, stage, obs);
    }();
  } catch (const std::exception& e) {
    outcome = Failure{stage, errors::Plain(std::string("exception: ") + e.what())};
  } catch (...) {
    outcome = Failure{stage, errors::Plain("unknown exception")};
  }

  // Exactly one delivery, which never waits: the queues have room for far more than one value.
  const bool ok = std::holds_alternative<std::string>(outcome);
  if (auto* png = std::get_if<std::string>(&outcome)) {
    if (res) res->TrySend(std::move(*png));
  } else {
    auto& f = std::get<Failure>(outcome);
    const errors::Err& cause = f.cause;
    if (log_)
      log_->Write(worker_ctx, logger::LvlError, cause,
                  core::Json{{"url", core::WithoutUserinfo(url)}}, f.message);
    errors::Err e = errors::Share(errors::Wrap(cause, errors::ErrServer, f.message));
    if (errs) errs->TrySend(std::move(e));
  }
  c->Close();
  if (br) {
    br->Close();  // the job's browser process ends here
    --browsers_;
  }
  if (page && mode != config::CaptureMode::Browser) {
    // Clean-up runs after the job's own context may have ended: each step gets a limit of its own.
    bool reused = false;
    if (mode == config::CaptureMode::Page && ok) {
      auto [cctx, stop] = core::Context::WithTimeout(worker_ctx, kCleanupLimit);
      if (browser::Status s = page->ClearState(cctx, {browser::OriginOf(url)}); s) {
        reused = true;
      } else if (log_ && !worker_ctx.Done()) {
        log_->Write(worker_ctx, logger::LvlWarn, ToErr(s),
                    core::Json{{"url", core::WithoutUserinfo(url)}},
                    "unable to clear the page between jobs, replacing it");
      }
      stop();
    }
    if (reused) {
      own.page = std::move(page);  // reused by the next job
    } else {
      // Disposing of the job's browser context also ends its renderer, one that no longer answers
      // (a script that never yields) included. A context that cannot be disposed of leaves the
      // browser to be replaced before the next job.
      auto [cctx, stop] = core::Context::WithTimeout(worker_ctx, kCleanupLimit);
      browser::Status closed = page->Close(cctx);
      stop();
      if (!closed && !worker_ctx.Done()) {
        if (log_) {
          log_->Write(worker_ctx, logger::LvlWarn, ToErr(closed), core::Json{{"url", url}},
                      "unable to close the page");
        }
        own.replace = true;
      }
    }
  }
  release_job();
  --busy_;
  Changed();
  return ok;
}

}  // namespace glimpsor::pool
