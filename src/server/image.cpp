// The image endpoint: reads the capture request (options.hpp), checks the target, answers from
// the image cache when it can (image_cache.hpp), else joins the identical capture in flight or
// starts one (flights.hpp), and waits, without blocking an I/O thread, for the first of the
// capture's outcome or the end of the request. A capture that a request starts is handed to the
// pool by a coroutine of its own, in the flight's context, which waits for room in the job queue.
// With the scope per client (GLIMPSOR_CACHE_SCOPE) the cache and the captures in flight are keyed
// within the client's own, and answers from them are private. Every answer with an image refers
// to the one image the cache or the flight holds; none copies it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"
#include "src/errors/request.hpp"
#include "src/pool/pool.hpp"
#include "src/server/client.hpp"
#include "src/server/conditional.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/flights.hpp"
#include "src/server/image_cache.hpp"
#include "src/server/middleware.hpp"
#include "src/server/options.hpp"
#include "src/server/respond.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server {
namespace {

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
// job's (its flight's) context ends. Returns the last admission: Queued, a refusal, or Full when
// the flight ended while it waited.
asio::awaitable<pool::Admission> Enqueue(pool::Pool& p, const std::shared_ptr<pool::Capture>& job) {
  const core::Context& ctx = job->Ctx();
  Wakeup wake(co_await asio::this_coro::executor);
  // Watched before the first try, so that no wake-up is missed.
  const std::uint64_t room = p.WatchRoom([&wake] { wake.Notify(); });
  const auto end = ctx.OnDone([&wake] { wake.Notify(); });
  const core::AtExit unwatch{[&] {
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
    default:  // Full: the job's context ended while it waited for room
      return Ended(ctx, where);
  }
}

// Counts one event of the image endpoint (captures_shared, cache_hits, cache_misses).
void Count(Service& svc, std::string_view metric) {
  auto tel = svc.Tel();
  if (!tel) return;
  if (auto rec = tel->Stats()) rec->Increment(tel->Metric(metric, "image", "capture"));
}

// One request's place on the flight of its capture, and the channel that brings it the first of
// the flight's outcome and the end of the request's context `ctx` (room for both, so that no send
// fails). A request whose context ends leaves the flight at once, from that end: the last one to
// leave abandons the flight, which cancels its job. The flight's handler holds the channel
// weakly: an outcome delivered after the request has gone is dropped.
class Waiting {
 public:
  using Outcome = Flights::Outcome;

  Waiting(Flights& flights, const std::string& key, const core::Context& ctx,
          const asio::any_io_executor& ex)
      : ch_(std::make_shared<Channel>(ex, 2)),
        ticket_(flights.Join(key, Sender(ch_))),
        ctx_(ctx),
        end_(ctx.OnDone([this, send = Sender(ch_)] {
          ticket_.Leave();
          send(nullptr);
        })) {}
  // Before the ticket leaves: the end's callback, which uses the ticket, is then over.
  ~Waiting() { ctx_.Unregister(end_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  const Flights::Ticket& Ticket() const { return ticket_; }
  // The flight's outcome; null when the request's context ended first.
  asio::awaitable<Outcome> Result() {
    auto [ec, first] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return first;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  static Flights::Handler Sender(const std::shared_ptr<Channel>& ch) {
    return [weak = std::weak_ptr<Channel>(ch)](const Outcome& o) {
      if (auto c = weak.lock()) c->try_send(boost::system::error_code{}, o);
    };
  }

  const std::shared_ptr<Channel> ch_;
  Flights::Ticket ticket_;
  const core::Context& ctx_;
  const core::Context::Registration end_;
};

// What the flight of a finished job ends with: the image, kept in `cache` (when there is one and
// it fits) with its tag before the flight delivers it, or the job's failure. A failure once the
// flight's context has ended is answered with that end, its usual cause ("unable to navigate" once
// the time limit passed). Runs on the worker's thread, which pays for the tag's digest.
Flights::Outcome Landed(errors::Result<pool::Picture> result, const core::Context& flight,
                        const std::string& key, pool::ImageFormat format,
                        const std::shared_ptr<ImageCache>& cache) {
  if (!result) {
    return std::make_shared<const CaptureOutcome>(
        CaptureOutcome{flight.Done() ? errors::Share(Ended(flight)) : result.Failure()});
  }
  auto image = std::make_shared<CapturedImage>();
  image->bytes = std::move(result->bytes);
  image->clipped = result->clipped;
  image->target_status = result->target_status;
  image->content_type = std::string(pool::ContentType(format));
  if (cache && cache->Fits(key, image->bytes.size())) {
    image->etag = StrongTag(image->bytes);
    image->stored = cache->Now();
    if (image->etag.empty() || !cache->Put(key, image)) image->etag.clear();
  }
  return std::make_shared<const CaptureOutcome>(
      CaptureOutcome{std::shared_ptr<const CapturedImage>(std::move(image))});
}

// Hands a job of the flight to the pool, waiting for room in the job queue within the flight's
// context, and has the job's result (its image kept in `cache` under `key`), or its refusal,
// delivered to the flight. Runs on its own, for every waiter of the flight: no requester's end
// stops it, only the flight's. A refusal names `where`, the endpoint answering it. A joiner's job
// (`joiner`: queued for another client than the starter's) only adds a place in the queue: its
// refusal is its client's alone and is dropped, the flight waits on for its other jobs.
asio::awaitable<void> Launch(std::shared_ptr<pool::Pool> p, std::shared_ptr<Flights::Flight> flight,
                             std::shared_ptr<pool::Capture> job, std::string key,
                             std::shared_ptr<ImageCache> cache, std::source_location where,
                             bool joiner) {
  const pool::Admission a = co_await Enqueue(*p, job);
  if (a != pool::Admission::Queued && joiner) co_return;
  if (a != pool::Admission::Queued) {
    flight->Deliver(std::make_shared<const CaptureOutcome>(
        CaptureOutcome{errors::Share(Refusal(a, flight->Ctx(), where)),
                       a == pool::Admission::QueueLimit || a == pool::Admission::ClientLimit}));
    co_return;
  }
  job->Result().OnDone([flight, cache = std::move(cache), key = std::move(key),
                        format = job->Request().options.format](errors::Result<pool::Picture> r) {
    flight->Deliver(Landed(std::move(r), flight->Ctx(), key, format, cache));
  });
}

// Whole seconds in `d`, rounded down, never below zero.
std::string Seconds(core::Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s < 0 ? 0 : s);
}

// Where a request's image comes from and goes: the client it is captured for, the key it is kept
// and shared under, and whether answers from the cache are for that client alone.
struct Scope {
  std::string client;
  std::string key;
  bool per_client = false;
};

// The scope of `request`, asked for by `r`. With access tokens on, the token the request was let
// in with names its client.
Scope ScopeOf(Service& svc, const Request& r, const pool::CaptureRequest& request) {
  const config::CacheScope setting = svc.Settings().cache_scope;
  const bool per_client = setting == config::CacheScope::Client ||
                          (setting == config::CacheScope::Auto && svc.Tokens());
  const errors::Result<std::string> token = request::ContextToken(r.Ctx());
  std::string client = ClientName(token ? *token : std::string(), r.Header(),
                                  svc.Settings().client_header, r.RemoteAddr());
  std::string key =
      ScopedKey(per_client ? std::optional<std::string_view>(client) : std::nullopt, request.Key());
  return Scope{std::move(client), std::move(key), per_client};
}

// Answers `image`. One the cache keeps carries its tag and how long it stays fresh (whole seconds
// left, rounded down; private when the cache is per client), and, answered from the cache, its
// Age (whole seconds since it was kept); it is answered 304 without its bytes, but with its
// content type, when the request's If-None-Match names its tag. The body refers to the image.
void AnswerImage(ResponseWriter& w, const Request& r,
                 const std::shared_ptr<const CapturedImage>& shared, const ImageCache* cache,
                 bool from_cache, bool per_client) {
  const CapturedImage& image = *shared;
  w.Header().Set("Content-Type", image.content_type);
  if (image.target_status > 0) {
    w.Header().Set("X-Target-Status", std::to_string(image.target_status));
  }
  if (const auto& c = image.clipped) {
    w.Header().Set("X-Capture-Clipped",
                   std::to_string(c->drawn_width) + "x" + std::to_string(c->drawn_height) + " of " +
                       std::to_string(c->page_width) + "x" + std::to_string(c->page_height));
  }
  if (cache && !image.etag.empty()) {
    const core::Clock::duration age = cache->Now() - image.stored;
    w.Header().Set("ETag", image.etag);
    w.Header().Set("Cache-Control",
                   (per_client ? "private, max-age=" : "max-age=") + Seconds(cache->Ttl() - age));
    if (from_cache) w.Header().Set("Age", Seconds(age));
    if (NoneMatchNames(r.Header(), image.etag)) {
      w.WriteHeader(304);
      return;
    }
  }
  w.WriteHeader(200);
  w.Write(SharedBytes{shared, image.bytes});
}

// The outcome of the capture for `scope`: joins the one in flight, or starts one for the scope's
// client (handed to the pool by Launch, whose refusals name `where`). A joiner whose flight's
// starter was refused at a limit joins or starts another, so that it is admitted or refused on
// its own terms. Null when the request's context ended first.
asio::awaitable<Flights::Outcome> Captured(Service& svc, std::shared_ptr<pool::Pool> p,
                                           const pool::CaptureRequest& request, const Scope& scope,
                                           const core::Context& ctx, std::source_location where) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Waiting waiting(svc.CapturesInFlight(), scope.key, ctx, ex);
    const std::shared_ptr<Flights::Flight>& flight = waiting.Ticket().Of();
    const bool starter = waiting.Ticket().Starter();
    if (!starter) Count(svc, "captures_shared");
    // The starter's job waits in its client's queue; a joiner of another client, while no job of
    // the flight has been taken, queues one more in its own, and the first taken runs.
    if (flight->AddPlace(scope.client)) {
      auto job = pool::NewCapture(flight->Ctx(), request, scope.client, flight->Claim());
      asio::co_spawn(ex, Launch(p, flight, std::move(job), scope.key, svc.Cache(), where, !starter),
                     asio::detached);
    }
    Flights::Outcome outcome = co_await waiting.Result();
    if (starter || !outcome || !outcome->refused || ctx.Done()) co_return outcome;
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
  errors::Result<pool::CaptureRequest> request = ParseCaptureRequest(query, svc.Settings());
  if (!request) co_return RespondError(svc, request.Failure(), w, r);
  const std::string& target = request->url;
  const auto deadline = r.Ctx().Deadline().value_or(core::Clock::time_point::max());
  if (errors::Status allowed =
          co_await target::CheckPage(target::CurrentRule(svc.Settings()), target, deadline);
      !allowed)
    co_return RespondError(svc, allowed.Failure(), w, r);
  const core::Context& ctx = r.Ctx();
  const Scope scope = ScopeOf(svc, r, *request);
  const std::shared_ptr<ImageCache>& cache = svc.Cache();
  if (cache) {
    if (!NoCache(r.Header())) {
      if (std::shared_ptr<const CapturedImage> hit = cache->Get(scope.key)) {
        Count(svc, "cache_hits");
        co_return AnswerImage(w, r, hit, cache.get(), true, scope.per_client);
      }
    }
    Count(svc, "cache_misses");
  }
  std::shared_ptr<pool::Pool> p = svc.Pool();
  if (!p) {
    RespondError(
        svc,
        errors::Share(errors::New(errors::ErrUnavailable, "the service is currently unavailable")),
        w, r);
    co_return;
  }

  const Flights::Outcome outcome =
      co_await Captured(svc, std::move(p), *request, scope, ctx, std::source_location::current());
  if (outcome && outcome->image.Ok()) {
    co_return AnswerImage(w, r, *outcome->image, cache.get(), false, scope.per_client);
  }
  // The end of the request comes before a capture's failure, which is often only its consequence.
  if (!outcome || ctx.Done()) co_return RespondError(svc, errors::Share(Ended(ctx)), w, r);
  if (outcome->refused) w.Header().Set("Retry-After", "1");
  RespondError(svc, outcome->image.Failure(), w, r);
}

}  // namespace glimpsor::server
