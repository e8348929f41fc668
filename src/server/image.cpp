// The image endpoint: validates the target, hands a capture job to the pool and waits, without
// blocking an I/O thread, first for room in the job queue, then for the first of the job's
// delivery or the end of the request.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>

#include "lib/core/text.hpp"
#include "src/pool/pool.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/middleware.hpp"
#include "src/server/respond.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server {
namespace {

// Only web pages are captured: an absolute http or https address with a host (and, if given, a
// numeric port). Anything else (file:, data:, javascript:, chrome:, about:, relative references)
// would let a client read local files or drive the browser.
bool WebTarget(const std::string& target) {
  if (target.empty()) return false;
  auto u = boost::urls::parse_uri_reference(target);
  if (!u || !u->has_scheme()) return false;
  std::string scheme = core::Lower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  // What follows the authority must be a path: "http://h:80x/" is not port 80 and path "x/".
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/') return false;
  if (u->has_port()) {
    std::string_view port = u->port();
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
  }
  return true;
}

// Wakes a coroutine from other threads. Notify may be called from any thread (it only posts to
// the coroutine's executor); Wait returns once a notification has arrived since the last Wait.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(const asio::any_io_executor& ex)
      : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

  void Notify() {
    asio::post(ex_, [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }

  asio::awaitable<void> Wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool pending_ = false;  // touched only on the coroutine's executor
};

}  // namespace

asio::awaitable<void> GetImage(Service& svc, ResponseWriter& w, Request r) {
  Query query = r.QueryParams();
  std::string target;
  if (auto it = query.find("url"); it != query.end() && !it->second.empty()) {
    target = it->second.front();
  }
  // The entry's data is only built when the level lets the entry through.
  if (auto log = svc.Log(); log && log->Enabled(logger::LvlDebug)) {
    log->Write(r.Ctx(), logger::LvlDebug, nullptr,
               core::Json{{"uri", r.Path()}, {"query", LoggedQuery(query)}},
               "retrieving web image capture");
  }
  // Captures are asked for with plain requests. A WebSocket handshake is refused: the browser's
  // request interception never pauses one, so a page could otherwise open a WebSocket to this
  // endpoint and nest a capture inside its own.
  if (r.Header().Has("Upgrade")) {
    RespondError(
        svc,
        errors::Share(errors::New(errors::ErrInvalidHeader, "connection upgrade is not supported")),
        w, r);
    co_return;
  }
  if (!WebTarget(target)) {
    RespondError(svc,
                 errors::Share(errors::New(errors::ErrInvalidParameter,
                                           "invalid target url: " + core::WithoutUserinfo(target))),
                 w, r);
    co_return;
  }
  const auto deadline = r.Ctx().Deadline().value_or(core::Clock::time_point::max());
  if (auto refused =
          co_await target::CheckPage(target::CurrentRule(svc.Settings()), target, deadline))
    co_return RespondError(svc, errors::Share(*refused), w, r);
  std::shared_ptr<pool::Pool> p = svc.Pool();
  if (!p) {
    RespondError(
        svc,
        errors::Share(errors::New(errors::ErrUnavailable, "the service is currently unavailable")),
        w, r);
    co_return;
  }

  const core::Context& ctx = r.Ctx();
  auto job = pool::NewCapture(ctx, target);
  auto errs = job->Errors();
  auto res = job->Results();
  if (!errs || !res) {
    RespondError(svc, errors::Share(errors::New(errors::ErrServer, "unable to create capture job")),
                 w, r);
    co_return;
  }

  // Watch both queues and the context before the job is queued, so no delivery is missed.
  auto wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  auto err_watch = errs->Watch([wake] { wake->Notify(); });
  auto res_watch = res->Watch([wake] { wake->Notify(); });
  auto ctx_watch = ctx.OnDone([wake] { wake->Notify(); });
  auto unwatch = [&] {
    errs->Unwatch(err_watch);
    res->Unwatch(res_watch);
    ctx.Unregister(ctx_watch);
  };

  // Queue the job without ever blocking this thread: while the queue is full, wait (as this
  // coroutine) until a worker takes a job, the pool closes or the request ends.
  auto room_watch = p->WatchRoom([wake] { wake->Notify(); });
  for (;;) {
    pool::Admission a = p->TryGet(job);
    if (a == pool::Admission::Queued) break;
    std::optional<errors::Error> refusal;
    switch (a) {
      case pool::Admission::QueueLimit:
        w.Header().Set("Retry-After", "1");
        refusal = errors::New(errors::ErrUnavailable, "capture queue is full");
        break;
      case pool::Admission::NoWorker:
        refusal = errors::New(errors::ErrUnavailable, "no capture worker is running");
        break;
      case pool::Admission::Closed:
        refusal = errors::New(errors::ErrUnavailable, "the service is currently unavailable");
        break;
      default:  // Full
        refusal = errors::Context(ctx);
        break;
    }
    if (refusal) {
      p->UnwatchRoom(room_watch);
      unwatch();
      RespondError(svc, errors::Share(std::move(*refusal)), w, r);
      co_return;
    }
    co_await wake->Wait();
  }
  p->UnwatchRoom(room_watch);

  for (;;) {
    core::ChanStatus st;
    if (auto png = res->TryRecv(&st)) {
      unwatch();
      w.Header().Set("Content-Type", "image/png");
      w.WriteHeader(200);
      w.Write(std::move(*png));  // the image is moved, not copied, into the response
      co_return;
    }
    // The end of the request comes before a job failure: the job runs under the request's
    // context, so its failure is often only the consequence of that end ("unable to navigate"
    // once the time limit passed), and the request is answered with the cause.
    if (ctx.Done()) {
      unwatch();
      auto e = errors::Context(ctx);
      RespondError(
          svc,
          errors::Share(e ? *e : errors::New(errors::ErrContextTerminated, "context terminated")),
          w, r);
      co_return;
    }
    if (auto err = errs->TryRecv(&st)) {
      unwatch();
      RespondError(svc, *err, w, r);
      co_return;
    }
    // A queue closed without a value is not a delivery: keep waiting for the other one or the
    // end of the request.
    co_await wake->Wait();
  }
}

}  // namespace glimpsor::server
