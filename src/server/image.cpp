// The image endpoint: reads the capture request (options.hpp), checks the target, answers from
// the image cache when it can (image_cache.hpp), else joins the identical capture in flight or
// starts one (flights.hpp), and awaits (awaited.hpp), without blocking an I/O thread, the first of
// the capture's outcome or the end of the request. A capture that a request starts is handed to
// the pool by a coroutine of its own, in the flight's context, which awaits its admission: the
// pool queues it, refuses it or lines it up until a worker frees a place for it.
// With the scope per client (GLIMPSOR_CACHE_SCOPE) the cache and the captures in flight are keyed
// within the client's own, and answers from them are private. Every answer with an image refers
// to the one image the cache or the flight holds; none copies it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"
#include "src/errors/request.hpp"
#include "src/pool/mark.hpp"
#include "src/pool/pool.hpp"
#include "src/server/awaited.hpp"
#include "src/server/client.hpp"
#include "src/server/conditional.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/flights.hpp"
#include "src/server/image_cache.hpp"
#include "src/server/json_body.hpp"
#include "src/server/middleware.hpp"
#include "src/server/options.hpp"
#include "src/server/respond.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server {
namespace {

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
    default:  // Ended: the job's context ended while it waited for room
      return Ended(ctx, where);
  }
}

// Counts one event of the image endpoint (captures_shared, cache_hits, cache_misses).
void Count(Service& svc, std::string_view metric) {
  auto tel = svc.Tel();
  if (auto rec = tel->Stats()) rec->Increment(tel->Metric(metric, "image", "capture"));
}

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
  const pool::Admission a =
      co_await Awaited<pool::Admission>([&](auto done) { p->Admit(job, std::move(done)); });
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
// content type, when the request's If-None-Match names its tag. One the cache does not keep is
// answered no-store. The body refers to the image.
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
  } else {
    // Kept by no one: no cache of any kind, the browser's or a proxy's, may keep it either.
    w.Header().Set("Cache-Control", "no-store");
  }
  w.WriteHeader(200);
  w.Write(SharedBytes{shared, image.bytes});
}

// Boards the flight of `ticket` for `scope`: a joiner counts as a shared capture, and the scope's
// client is given a place in the job queue when it has none yet (see Flights::Flight::AddPlace):
// the starter's job, or one more queued in a joiner's own client's turn, handed to the pool by
// Launch (whose refusals name `where`) on `ex`.
void Board(Service& svc, const std::shared_ptr<pool::Pool>& p, const Flights::Ticket& ticket,
           const pool::CaptureRequest& request, const Scope& scope, const asio::any_io_executor& ex,
           std::source_location where) {
  const std::shared_ptr<Flights::Flight>& flight = ticket.Of();
  if (!ticket.Starter()) Count(svc, "captures_shared");
  if (!flight->AddPlace(scope.client)) return;
  auto job = pool::NewCapture(flight->Ctx(), request, scope.client, flight->Claim());
  asio::co_spawn(
      ex, Launch(p, flight, std::move(job), scope.key, svc.Cache(), where, !ticket.Starter()),
      asio::detached);
}

// The outcome of the capture for `scope`: joins the one in flight, or starts one for the scope's
// client (Board). A joiner whose flight's starter was refused at a limit joins or starts another,
// so that it is admitted or refused on its own terms. Null when the request's context ended
// first: the request then leaves the flight at once, from that end, and the last one to leave
// abandons it, which cancels its job.
asio::awaitable<Flights::Outcome> Captured(Service& svc, std::shared_ptr<pool::Pool> p,
                                           const pool::CaptureRequest& request, const Scope& scope,
                                           const core::Context& ctx, std::source_location where) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<Flights::Ticket> ticket;
    Flights::Outcome outcome = co_await Awaited<Flights::Outcome>([&](Flights::Handler done) {
      ticket.emplace(svc.CapturesInFlight().Join(scope.key, ctx, std::move(done)));
      Board(svc, p, *ticket, request, scope, ex, where);
    });
    if (ticket->Starter() || !outcome || !outcome->refused || ctx.Done()) co_return outcome;
  }
}

// Reads the capture request of a request: from its query or from its JSON body.
using Reader = std::function<errors::Result<pool::CaptureRequest>()>;

// The first hurdles of a request: a connection upgrade is refused (the browser's request
// interception never pauses a WebSocket handshake, so a page could otherwise open a WebSocket to
// this endpoint and nest a capture inside its own), then the capture request is read by `read`
// and its page (the address, or the base address of a document sent in the request) checked
// against the target rule, within the request's deadline. A document without a base address has
// no page to check: what it loads is held to the rule in the browser, as a page's requests are.
asio::awaitable<errors::Result<pool::CaptureRequest>> Checked(Service& svc, const Request& r,
                                                              const Reader& read,
                                                              std::source_location where) {
  if (r.Header().Has("Upgrade")) {
    co_return errors::Share(
        errors::New(errors::ErrInvalidHeader, "connection upgrade is not supported", where));
  }
  errors::Result<pool::CaptureRequest> request = read();
  if (!request) co_return request;
  if (request->url.empty() && !request->html.empty()) co_return request;
  const auto deadline = r.Ctx().Deadline().value_or(core::Clock::time_point::max());
  if (errors::Status allowed =
          co_await target::CheckPage(target::CurrentRule(svc.Settings()), request->url, deadline);
      !allowed)
    co_return allowed.Failure();
  co_return request;
}

// The image the cache holds for `scope`, unless the request asks for a fresh one; counts the hit
// or the miss. Null without a cache.
std::shared_ptr<const CapturedImage> CacheHit(Service& svc, const Request& r, const Scope& scope) {
  const std::shared_ptr<ImageCache>& cache = svc.Cache();
  if (!cache) return nullptr;
  if (!NoCache(r.Header())) {
    if (std::shared_ptr<const CapturedImage> hit = cache->Get(scope.key)) {
      Count(svc, "cache_hits");
      return hit;
    }
  }
  Count(svc, "cache_misses");
  return nullptr;
}

// Answers the capture's `outcome`: its image, else the end of the request, which comes before a
// capture's failure (often only its consequence), else that failure, with when to try again when
// the pool refused it at a limit.
void AnswerOutcome(Service& svc, ResponseWriter& w, const Request& r,
                   const Flights::Outcome& outcome, const Scope& scope,
                   std::source_location where) {
  if (outcome && outcome->image.Ok()) {
    return AnswerImage(w, r, *outcome->image, svc.Cache().get(), false, scope.per_client);
  }
  if (!outcome || r.Ctx().Done())
    return RespondError(svc, errors::Share(Ended(r.Ctx(), where)), w, r);
  if (outcome->refused) w.Header().Set("Retry-After", "1");
  RespondError(svc, outcome->image.Failure(), w, r);
}

// Answers the picture that the capture request `read` gives asks for; `logged` gives what the
// DEBUG line "retrieving web image capture" shows of it, `where` names the endpoint.
asio::awaitable<void> Image(Service& svc, ResponseWriter& w, const Request& r, const Reader& read,
                            const std::function<core::Json()>& logged, std::source_location where) {
  // One of the service's own browsers, led here by a page it is capturing (directly, or through a
  // proxy or load balancer), is refused before anything else: a capture queued for it would wait
  // for the worker running that page.
  if (pool::FromOwnBrowser(r.Header().Get("User-Agent"))) {
    co_return RespondError(svc,
                           errors::Share(errors::New(errors::ErrInvalidParameter,
                                                     "the service does not capture itself", where)),
                           w, r);
  }
  // The entry's data is only built when the level lets the entry through.
  if (auto log = svc.Log(); log && log->Enabled(logger::LvlDebug)) {
    log->Write(r.Ctx(), logger::LvlDebug, nullptr, logged(), "retrieving web image capture");
  }
  const errors::Result<pool::CaptureRequest> request = co_await Checked(svc, r, read, where);
  if (!request) co_return RespondError(svc, request.Failure(), w, r);
  const Scope scope = ScopeOf(svc, r, *request);
  if (auto hit = CacheHit(svc, r, scope)) {
    co_return AnswerImage(w, r, hit, svc.Cache().get(), true, scope.per_client);
  }
  std::shared_ptr<pool::Pool> p = svc.Pool();
  if (!p) {
    co_return RespondError(
        svc,
        errors::Share(
            errors::New(errors::ErrUnavailable, "the service is currently unavailable", where)),
        w, r);
  }
  const Flights::Outcome outcome =
      co_await Captured(svc, std::move(p), *request, scope, r.Ctx(), where);
  AnswerOutcome(svc, w, r, outcome, scope, where);
}

}  // namespace

asio::awaitable<void> GetImage(Service& svc, ResponseWriter& w, Request r) {
  const std::source_location where = std::source_location::current();
  const Query query = r.QueryParams();
  co_await Image(
      svc, w, r, [&] { return ParseCaptureRequest(query, svc.Settings(), where); },
      [&] {
        return core::Json{{"uri", r.Path()}, {"query", LoggedQuery(query)}};
      },
      where);
}

asio::awaitable<void> PostImage(Service& svc, ResponseWriter& w, Request r) {
  const std::source_location where = std::source_location::current();
  if (!DeclaresJson(r.Header().Get("Content-Type"))) {
    co_return RespondError(
        svc,
        errors::Share(errors::New(
            errors::ErrInvalidHeader,
            "unsupported content type: " + CutCharacters(r.Header().Get("Content-Type"), 64) +
                " (a capture request is application/json)",
            where)),
        w, r);
  }
  co_await Image(
      svc, w, r,
      [&]() -> errors::Result<pool::CaptureRequest> {
        errors::Result<core::Json> body = ReadJsonObject(r.Body(), where);
        if (!body) return body.Failure();
        return ParseCaptureRequest(*body, svc.Settings(), where);
      },
      [&] {
        return core::Json{{"uri", r.Path()}, {"body", LoggedJsonBody(r.Body())}};
      },
      where);
}

asio::awaitable<void> GetAdmission(Service& svc, ResponseWriter& w, Request r) {
  const std::source_location where = std::source_location::current();
  w.Header().Set("Cache-Control", "no-store");
  // One of the service's own browsers gets no key: passed on, it meets the image route's refusal
  // at once, where a kept picture's lock could hold it until its own capture ends.
  if (svc.Cache() && !pool::FromOwnBrowser(r.Header().Get("User-Agent"))) {
    const errors::Result<pool::CaptureRequest> request =
        ParseCaptureRequest(r.QueryParams(), svc.Settings(), where);
    if (request) {
      const Scope scope = ScopeOf(svc, r, *request);
      // The digest of the key, quotes dropped: what a proxy writes in its cache files is then no
      // part of the request (its page address, say).
      if (const std::string tag = StrongTag(scope.key); !scope.per_client && tag.size() > 2) {
        w.Header().Set("X-Shared-Cache-Key", tag.substr(1, tag.size() - 2));
      }
    }
  }
  w.WriteHeader(200);
  co_return;
}

}  // namespace glimpsor::server
