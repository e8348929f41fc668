// The HTTP service as one object: the service state the handlers reach (a Service), the transport
// that serves it, the router built from the route table, the capture pool, and the broker
// publisher and telemetry it was assembled with; with the lifecycle (Serve, Close, Shutdown).
//
// Threads: Serve blocks the thread that calls it while the transport's I/O threads run every
// request (transport.hpp); Close and Shutdown may be called from any thread, and Shutdown waits
// there for the requests in flight (on an I/O thread it does not wait).
//
// Where the parts live: transport.hpp (listeners, connections, limits, stop), routes.hpp (the
// route table and its router), middleware.hpp (the chain each route runs in), endpoints.hpp (the
// endpoints), respond.hpp (error answers), service.hpp (what handlers reach), http.hpp (request and
// response types), assembly.hpp (what the binary assembles a server with).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/logger/publisher.hpp"
#include "src/server/service.hpp"
#include "src/stats/telemetry.hpp"

namespace glimpsor::server {

class Router;
class Transport;

// How long Close and Shutdown wait for the capture workers to end their browsers.
inline constexpr std::chrono::seconds kWorkerStopWait{5};

class Server : public Service {
 public:
  // What the service assembly hands the server while it is built: the broker publisher (absent
  // when it could not be created) and the telemetry facade.
  struct Assembly {
    std::shared_ptr<logger::RillPublisher> rill;
    std::shared_ptr<stats::Telemetry> tel;
  };
  // Builds the assembly for a server with these settings that logs to `log`; a failure fails
  // Server::New.
  using Assembler = std::function<errors::Result<Assembly>(
      const config::Settings& settings, const std::shared_ptr<logger::Logger>& log)>;

  // Builds the server: Log/500 "invalid logger" without a logger; the Server error of
  // AccessTokens::New (naming GLIMPSOR_API_TOKENS) when the token setting gives no valid token,
  // that of SigningKeys::New (naming GLIMPSOR_SIGNING_KEYS) when the signing keys are refused.
  // Every part of it (listen addresses, limits, access tokens, the pool it creates, the assembly)
  // takes its settings from `settings`.
  // `assemble` (when given) supplies the broker publisher and telemetry; without it the server
  // runs with neither. Nothing is served until Serve.
  static errors::Result<std::shared_ptr<Server>> New(config::Settings settings,
                                                     const std::shared_ptr<logger::Logger>& log,
                                                     const Assembler& assemble = {});
  ~Server() override;

  // The broker publisher the server was assembled with; it outlives Close and Shutdown, so the
  // caller can flush it afterwards.
  std::shared_ptr<logger::RillPublisher> Rill() const { return rill_; }

  // Lifecycle. Serve builds the router, creates the capture pool and serves every address of
  // Settings().server_address (split on ","), returning once all listeners have stopped (no error)
  // or with the first failure. Close stops at once; Shutdown stops accepting, lets requests in
  // flight finish within GLIMPSOR_SHUTDOWN_TIMEOUT, then stops. Both close the pool (waiting up to
  // kWorkerStopWait for its workers to end their browsers) and the telemetry. Serve after either
  // returns at once. Draining() (from Service) is true from the start of either.
  errors::Status Serve();
  void Close();
  void Shutdown(const core::Context& ctx);

 private:
  Server(config::Settings settings, std::shared_ptr<logger::Logger> log,
         std::shared_ptr<const AccessTokens> tokens, std::shared_ptr<const SigningKeys> signing);
  // Closes the pool and the telemetry, once the transport has stopped.
  void Release(const std::shared_ptr<pool::Pool>& p);

  std::shared_ptr<logger::RillPublisher> rill_;  // set by New, fixed after
  std::atomic<bool> served_{false};
  // Declared before the transport, so it outlives every request the transport runs.
  std::unique_ptr<Router> router_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace glimpsor::server
