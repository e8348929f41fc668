#include "src/pool/pool.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>

#include "src/browser/browser.hpp"
#include "src/browser/intercept.hpp"
#include "src/config/config.hpp"

namespace glimpsor::pool {

namespace {

constexpr const char* kNavigateFailed = "unable to navigate to url";
constexpr const char* kEvaluateFailed = "unable to evaluate rendering";
constexpr const char* kCaptureFailed = "unable to capture rendered image";

struct Failure {
  const char* message;  // what the requester is told
  std::string reason;   // the driver's failure, kept as the cause
};

// The steps of one capture in the job's own browser; the PNG or the failure.
std::variant<std::string, Failure> Shoot(const core::Context& ctx, const std::string& url,
                                         std::unique_ptr<browser::Browser>& br) {
  // A browser of its own for the job (executable from the search list), bound to the job context.
  browser::LaunchOptions options;
  options.executable = browser::FindExecutable();
  auto launched = browser::Browser::Launch(ctx, options);
  if (!launched) return Failure{kNavigateFailed, launched.Reason()};
  br = std::move(*launched);
  auto page = br->FirstPage();
  auto guard = browser::GuardRequests(ctx, *page);
  if (!guard) return Failure{kNavigateFailed, guard.Reason()};

  browser::Status s = page->SetViewport(ctx, config::ChromiumWidth(), config::ChromiumHeight());
  if (s) s = page->Navigate(ctx, url);
  if (s) s = page->WaitVisible(ctx, "body");
  if (!s) return Failure{kNavigateFailed, s.Reason()};

  Probe probe = ChooseProbe(url);
  if (!probe.expression.empty()) {
    // Polled back to back until the page reports it has finished drawing; the job's time limit
    // ends a page that never does.
    for (bool rendered = false; !rendered;) {
      auto r = page->EvaluateBool(ctx, probe.expression);
      if (!r) return Failure{kEvaluateFailed, r.Reason()};
      rendered = *r;
    }
  }

  auto png = page->ScreenshotElement(ctx, probe.selector);
  if (!png) return Failure{kCaptureFailed, png.Reason()};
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

Pool::Pool(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}

std::shared_ptr<Pool> New(std::shared_ptr<logger::Logger> log) {
  std::shared_ptr<Pool> p(new Pool(std::move(log)));
  p->ch_ = std::make_shared<core::Chan<std::shared_ptr<Capture>>>(PoolChanLen);
  const std::uint64_t n = config::Workers();
  const std::size_t started =
      p->workers_.Start(n, [raw = p.get()](const core::Context& ctx) { raw->Worker(ctx); });
  if (started < n && p->log_) {
    p->log_->Write(core::Context(), logger::LvlError, errors::Plain(std::strerror(EAGAIN)), {},
                   "unable to start worker");
  }
  return p;
}

Pool::~Pool() {
  Close();
  // Joined here, before the members the workers use are destroyed.
  workers_.Join();
}

bool Pool::Get(const std::shared_ptr<Capture>& c) {
  if (!c) return false;
  std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> ch;
  {
    std::shared_lock lock(mu_);
    ch = ch_;
  }
  if (!ch) return false;
  // The wait for room ends with the pool's close or with the requester's context.
  return ch->Send(c->Ctx(), c) == core::ChanStatus::Ok;
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  workers_.Cancel();
  if (ch_) ch_->Close();
}

bool Pool::Wait(const core::Context& ctx) {
  return workers_.Wait(ctx);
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

  // The worker's own browser lives in a browser context under a launching context, both derived
  // from the worker's; it stays open while the worker runs.
  auto [launch_ctx, release_launch] = core::Context::WithCancel(ctx);
  auto [browser_ctx, release_browser] = core::Context::WithCancel(launch_ctx);
  browser::LaunchOptions options;
  options.executable = config::ChromiumPath();
  auto own = browser::Browser::Launch(browser_ctx, options);
  if (!own) {
    if (log_) {
      log_->Write(ctx, logger::LvlError, errors::Plain(own.Reason()), {},
                  "unable to start chromium browser");
    }
    release_browser();
    release_launch();
    return;
  }

  std::shared_ptr<core::Chan<std::shared_ptr<Capture>>> ch;
  {
    std::shared_lock lock(mu_);
    ch = ch_;
  }
  while (ch) {
    // The end of the worker's context (the pool was closed) or a closed, drained queue stops it.
    auto job = ch->Recv(browser_ctx);
    if (!job) break;
    if (*job) Run(ctx, *job);
  }
  (*own)->Close();
  release_browser();
  release_launch();
}

void Pool::Run(const core::Context& worker_ctx, const std::shared_ptr<Capture>& c) {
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
  // The job runs in the requester's context plus the capture time limit.
  auto [job_ctx, release_job] = core::Context::WithTimeout(parent, config::ChromiumTimeout());

  std::unique_ptr<browser::Browser> br;
  auto outcome = Shoot(job_ctx, url, br);

  // Exactly one delivery, which never waits: the queues have room for far more than one value.
  if (auto* png = std::get_if<std::string>(&outcome)) {
    if (res) res->TrySend(std::move(*png));
  } else {
    auto& f = std::get<Failure>(outcome);
    errors::Err cause = errors::Plain(f.reason);
    if (log_) log_->Write(worker_ctx, logger::LvlError, cause, core::Json{{"url", url}}, f.message);
    errors::Err e = errors::Share(errors::Wrap(cause, errors::ErrServer, f.message));
    if (errs) errs->TrySend(std::move(e));
  }
  c->Close();
  if (br) br->Close();  // the job's browser process ends here
  release_job();
}

}  // namespace glimpsor::pool
