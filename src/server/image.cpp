// The image endpoint: reads the capture request (options.hpp), checks the target, hands a capture
// job to the pool and waits, without blocking an I/O thread, first for room in the job queue, then
// for the first of the job's result or the end of the request.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "lib/core/text.hpp"
#include "src/errors/request.hpp"
#include "src/pool/pool.hpp"
#include "src/server/client.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/middleware.hpp"
#include "src/server/options.hpp"
#include "src/server/respond.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server {
namespace {

// Runs `f` when it goes out of scope: also when a coroutine's frame is destroyed while it waits.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// Wakes a coroutine from other threads. Notify never blocks and may be called from any thread,
// with a lock held too (the wake-up is posted to the coroutine's executor); notifications before
// the next Wait count as one. Wait returns once a notification has arrived since the last Wait.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : ch_(ex, 1) {}

  void Notify() { ch_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> Wait() { co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Offers the job to the pool until it is queued or refused. While the queue is full this
// coroutine waits, without blocking its thread, until a worker takes a job, the pool closes or the
// job's (the request's) context ends. Returns the last admission: Queued, a refusal, or Full when
// the request ended while it waited.
asio::awaitable<pool::Admission> Enqueue(pool::Pool& p, const std::shared_ptr<pool::Capture>& job) {
  const core::Context& ctx = job->Ctx();
  Wakeup wake(co_await asio::this_coro::executor);
  // Watched before the first try, so that no wake-up is missed.
  const std::uint64_t room = p.WatchRoom([&wake] { wake.Notify(); });
  const auto end = ctx.OnDone([&wake] { wake.Notify(); });
  AtExit unwatch{[&] {
    p.UnwatchRoom(room);
    ctx.Unregister(end);
  }};
  pool::Admission a = p.TryEnqueue(job);
  while (a == pool::Admission::Full && !ctx.Done()) {
    co_await wake.Wait();
    a = p.TryEnqueue(job);
  }
  co_return a;
}

// The job's one result, or nullopt when the request's context `ctx` ended first; awaited without
// blocking the thread. Whichever comes first is sent into a channel this coroutine receives from
// (room for both, so that no send fails). The job's handler holds the channel weakly: a result
// delivered after the request has gone is dropped.
asio::awaitable<std::optional<errors::Result<std::string>>> ResultOrEnd(pool::Capture& job,
                                                                        const core::Context& ctx) {
  using Outcome = std::optional<errors::Result<std::string>>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 2);
  job.Result().OnDone([weak = std::weak_ptr<Channel>(ch)](errors::Result<std::string> r) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, Outcome(std::move(r)));
  });
  const auto end = ctx.OnDone([weak = std::weak_ptr<Channel>(ch)] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, Outcome());
  });
  AtExit unwatch{[&] { ctx.Unregister(end); }};
  auto [ec, first] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return std::move(first);
}

// Why the request ended; `where` is the operation answering it.
errors::Error Ended(const core::Context& ctx,
                    std::source_location where = std::source_location::current()) {
  auto e = errors::Context(ctx);
  return e ? std::move(*e) : errors::New(errors::ErrContextTerminated, "context terminated", where);
}

// The answer to a job the pool did not queue; `where` is the operation answering it.
errors::Error Refusal(pool::Admission a, const core::Context& ctx,
                      std::source_location where = std::source_location::current()) {
  switch (a) {
    case pool::Admission::QueueLimit:
      return errors::New(errors::ErrUnavailable, "capture queue is full", where);
    case pool::Admission::ClientLimit:
      return errors::New(errors::ErrTooManyRequests, "too many captures waiting for this client",
                         where);
    case pool::Admission::NoWorker:
      return errors::New(errors::ErrUnavailable, "no capture worker is running", where);
    case pool::Admission::Closed:
      return errors::New(errors::ErrUnavailable, "the service is currently unavailable", where);
    default:  // Full: the request ended while it waited for room
      return Ended(ctx, where);
  }
}

}  // namespace

asio::awaitable<void> GetImage(Service& svc, ResponseWriter& w, Request r) {
  Query query = r.QueryParams();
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
  errors::Result<pool::CaptureRequest> request = ParseCaptureRequest(query);
  if (!request) co_return RespondError(svc, request.Failure(), w, r);
  const std::string& target = request->url;
  const auto deadline = r.Ctx().Deadline().value_or(core::Clock::time_point::max());
  if (errors::Status allowed =
          co_await target::CheckPage(target::CurrentRule(svc.Settings()), target, deadline);
      !allowed)
    co_return RespondError(svc, allowed.Failure(), w, r);
  std::shared_ptr<pool::Pool> p = svc.Pool();
  if (!p) {
    RespondError(
        svc,
        errors::Share(errors::New(errors::ErrUnavailable, "the service is currently unavailable")),
        w, r);
    co_return;
  }

  const core::Context& ctx = r.Ctx();
  const pool::ImageFormat format = request->options.format;
  // With access tokens on, the token the request was let in with names its client.
  const errors::Result<std::string> token = request::ContextToken(ctx);
  std::string client = ClientName(token ? *token : std::string(), r.Header(),
                                  svc.Settings().client_header, r.RemoteAddr());
  auto job = pool::NewCapture(ctx, std::move(*request), std::move(client));
  const pool::Admission admission = co_await Enqueue(*p, job);
  if (admission == pool::Admission::QueueLimit || admission == pool::Admission::ClientLimit)
    w.Header().Set("Retry-After", "1");
  if (admission != pool::Admission::Queued) {
    co_return RespondError(svc, errors::Share(Refusal(admission, ctx)), w, r);
  }

  std::optional<errors::Result<std::string>> result = co_await ResultOrEnd(*job, ctx);
  if (result && result->Ok()) {
    w.Header().Set("Content-Type", std::string(pool::ContentType(format)));
    w.WriteHeader(200);
    w.Write(std::move(**result));  // the image is moved, not copied, into the response
    co_return;
  }
  // The end of the request comes before a job failure: the job runs under the request's context,
  // so its failure is often only the consequence of that end ("unable to navigate" once the time
  // limit passed), and the request is answered with the cause.
  if (!result || ctx.Done()) co_return RespondError(svc, errors::Share(Ended(ctx)), w, r);
  RespondError(svc, result->Failure(), w, r);
}

}  // namespace glimpsor::server
