// The HTTP face of the service: listening, routing, the middleware chain, the image, health and
// statistics endpoints, and JSON error responses.
//
// `Server` owns the capture pool (created by Serve) and, once the service is assembled, the broker
// client and the telemetry facade. Requests run as coroutines on a small pool of I/O threads; see
// http.hpp for the request and response types. The transport (Boost.Beast) stays inside the
// implementation.
#pragma once

#include <opentracing/span.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/logger/logger.hpp"
#include "src/server/http.hpp"
#include "src/stats/endpoints.hpp"
#include "src/stats/telemetry.hpp"

namespace glimpsor::pool {
class Pool;
}

namespace glimpsor::server {

// The broker client the server holds: the same one-operation publisher the logger uses.
using RillClient = logger::RillPublisher;

// What a request gets in maintenance mode (the refusal's message and the answer's "status").
inline constexpr const char* kMaintenanceText =
    "The service is currently undergoing maintenance, please try back later";

// Largest request body read. No route takes a body, so this only bounds what a client sends out of
// habit; a longer one, declared or sent in chunks, is answered 413 PayloadTooLarge before the rest
// of it is read, and the connection is closed after that answer.
inline constexpr std::size_t kBodyLimit = 64 * 1024;
// How long Close and Shutdown wait for the capture workers to end their browsers.
inline constexpr std::chrono::seconds kWorkerStopWait{5};

// A request's query as it is logged: every value without the credentials of an address it may
// hold.
core::Json LoggedQuery(const Query& q);

class Server {
 public:
  // What the service assembly hands the server while it is built: the broker client (absent when
  // it could not be created) and the telemetry facade.
  struct Assembly {
    std::shared_ptr<RillClient> rillc;
    std::shared_ptr<stats::Telemetry> tel;
  };
  // Builds the assembly for a server with these settings that logs to `log`; a failure fails
  // Server::New.
  using Assembler = std::function<std::pair<Assembly, errors::Err>(
      const config::Settings& settings, const std::shared_ptr<logger::Logger>& log)>;

  // Builds the server: Log/500 "invalid logger" without a logger. Every part of it (listen
  // addresses, limits, the pool it creates, the assembly) takes its settings from `settings`.
  // `assemble` (when given) supplies the broker client and telemetry; without it the server runs
  // with neither. Nothing is served until Serve.
  static std::pair<std::shared_ptr<Server>, errors::Err> New(
      config::Settings settings, const std::shared_ptr<logger::Logger>& log,
      const Assembler& assemble = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const config::Settings& Settings() const { return settings_; }
  std::string Addr();
  std::shared_ptr<logger::Logger> Log();
  std::shared_ptr<stats::Telemetry> Tel();
  std::shared_ptr<RillClient> Rill();
  void SetHandler(Handler h);

  // Lifecycle. Serve installs the router, creates the capture pool and serves every address of
  // Addr() (split on ","), returning once all listeners have stopped (no error) or with the first
  // failure. Close stops at once; Shutdown stops accepting, lets requests in flight finish within
  // GLIMPSOR_SHUTDOWN_TIMEOUT, then stops. Both close the pool (waiting up to kWorkerStopWait for
  // its workers to end their browsers) and the telemetry. Serve after either returns at once.
  errors::Err Serve();
  void Close();
  void Shutdown(const core::Context& ctx);
  // True once Shutdown or Close has begun: the server no longer accepts connections, and a
  // readiness check should answer 503 while requests in flight finish.
  bool Draining();

  // Routing and endpoints.
  asio::awaitable<void> Mux(ResponseWriter& w, Request r);
  Handler MakeHandler(const std::string& service, const std::string& method, Handler endpoint);
  asio::awaitable<void> NotFoundHandler(ResponseWriter& w, Request r);
  asio::awaitable<void> GetIcon(ResponseWriter& w, Request r);
  asio::awaitable<void> GetImage(ResponseWriter& w, Request r);
  asio::awaitable<void> Options(ResponseWriter& w, Request r);
  asio::awaitable<void> GetHealthCheck(ResponseWriter& w, Request r);
  asio::awaitable<void> GetStats(ResponseWriter& w, Request r);
  // GET /metrics: the cumulative registry in the Prometheus text format; reads reset nothing.
  asio::awaitable<void> GetMetrics(ResponseWriter& w, Request r);
  // 200 {"ready":true,"workers":L,"busy":B,"queued":Q} while a capture can be taken (a live
  // worker, room under the queue's limit, not draining); else 503 with "ready":false.
  asio::awaitable<void> GetReady(ResponseWriter& w, Request r);

  // Writes the JSON error response for `err` (logged and counted unless it is the maintenance
  // refusal); the cause is never sent.
  void RespondError(const errors::Err& err, ResponseWriter& w, const Request& r);
  // The answer to a request whose body is over kBodyLimit: RespondError with 413 PayloadTooLarge.
  // The transport gives it the request without its body, instead of routing it.
  void RefuseBody(ResponseWriter& w, const Request& r);
  void recordErrorStats(const errors::Error& e, const Request& r);

  // Middleware constructors; each returns a handler wrapping `inner`.
  Handler HeaderHandler(Handler inner);
  Handler LogHandler(Handler inner);
  Handler TraceHandler(Handler inner, std::string operation, std::string method);
  Handler StatsHandler(Handler inner, std::string operation, std::string method);
  Handler ContextHandler(Handler inner);
  // Starts a request span named `operation`, child of `parent` when given; nullptr without a
  // tracer.
  std::shared_ptr<opentracing::Span> setupSpan(const opentracing::SpanContext* parent,
                                               const std::string& method,
                                               const std::string& operation,
                                               const std::string& path);

 private:
  struct Impl;
  Server(config::Settings settings, std::shared_ptr<logger::Logger> log);

  std::shared_ptr<pool::Pool> Pool();

  // The route table's chains by "<method> <path>" ("<method> *" for every path of a method).
  using RouteMap = std::unordered_map<std::string, Handler>;
  const RouteMap& Router();
  const config::Settings settings_;
  std::once_flag routes_once_;
  RouteMap routes_;
  Handler not_found_;

  std::shared_mutex mu_;  // guards handler_, addr_, log_, tel_, rillc_
  Handler handler_;
  std::string addr_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<stats::Telemetry> tel_;
  std::shared_ptr<RillClient> rillc_;

  // The endpoint names error metrics are counted under, bounded in number.
  stats::EndpointNames error_endpoints_;

  std::mutex pool_mu_;
  std::shared_ptr<pool::Pool> pool_;

  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::server
