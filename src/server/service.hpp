// What the endpoints and the middleware reach of the running service: its settings, its logger,
// its access tokens and the failed attempts at them, its signing keys, its telemetry, its capture
// pool, the captures in flight and the image cache, and whether it is stopping.
//
// Every handler takes a `Service&`; nothing else about the server is visible to it. The server
// (server.hpp) is a Service and keeps this state for as long as it lives, so a handler may hold
// the reference for the whole request. A Service made on its own has no pool and never stops.
// Every accessor is safe from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "src/config/config.hpp"
#include "src/logger/logger.hpp"
#include "src/stats/endpoints.hpp"
#include "src/stats/telemetry.hpp"

namespace glimpsor::pool {
class Pool;
}

namespace glimpsor::server {

class AccessTokens;
class FailedAttempts;
class Flights;
class ImageCache;
class SigningKeys;

class Service {
 public:
  // `tel` null: stats::Off().
  Service(config::Settings settings, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<stats::Telemetry> tel = nullptr,
          std::shared_ptr<const AccessTokens> tokens = nullptr,
          std::shared_ptr<const SigningKeys> signing = nullptr);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fixed for the service's life.
  const config::Settings& Settings() const { return settings_; }
  std::shared_ptr<logger::Logger> Log() const { return log_; }
  // The tokens of GLIMPSOR_API_TOKENS (access_tokens.hpp); null when none are set, and then no
  // route asks for one.
  const std::shared_ptr<const AccessTokens>& Tokens() const { return tokens_; }
  // The failed token attempts of each client (GLIMPSOR_AUTH_FAILURE_LIMIT), shared by every route
  // that asks for a token.
  FailedAttempts& FailedTokenAttempts() { return *failed_attempts_; }
  // The keys of GLIMPSOR_SIGNING_KEYS (signing.hpp); null when none are set, and then no link is
  // taken as signed.
  const std::shared_ptr<const SigningKeys>& Signing() const { return signing_; }
  // The telemetry facade; never null: stats::Off() without one, and once the service has stopped
  // (the server closed it).
  std::shared_ptr<stats::Telemetry> Tel() const;
  // The capture pool: null until the server serves.
  std::shared_ptr<pool::Pool> Pool() const;
  // True once the server has begun to stop (Shutdown or Close): it no longer accepts connections,
  // and a readiness check answers 503 while requests in flight finish.
  bool Draining() const;
  // The bounded set of endpoint names error metrics are counted under.
  stats::EndpointNames& ErrorEndpoints() { return error_endpoints_; }
  // The captures in flight, shared by identical requests unless GLIMPSOR_SHARE_CAPTURES is off.
  Flights& CapturesInFlight() { return *flights_; }
  // The image cache: null unless GLIMPSOR_CACHE_TTL is positive. Shared, so that a job's result
  // handler may keep an image in it whenever it runs.
  const std::shared_ptr<ImageCache>& Cache() const { return cache_; }

 protected:
  // Set while the server is assembled, before anything is served (null: stats::Off()).
  void SetTel(std::shared_ptr<stats::Telemetry> tel);
  // Takes the telemetry over (to close it); Tel() is stats::Off() from then on.
  std::shared_ptr<stats::Telemetry> TakeTel();
  // Installs the pool the server created. False once the service is stopping: the caller then
  // closes the pool itself. Together with BeginStop, exactly one side ends up closing it.
  bool AdoptPool(std::shared_ptr<pool::Pool> p);
  // Marks the service as stopping and returns its pool (to close), if one was adopted. The pool
  // stays owned here: dropping it would wait for its workers.
  std::shared_ptr<pool::Pool> BeginStop();

 private:
  const config::Settings settings_;
  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<const AccessTokens> tokens_;
  stats::EndpointNames error_endpoints_;
  const std::unique_ptr<Flights> flights_;
  const std::shared_ptr<ImageCache> cache_;
  const std::unique_ptr<FailedAttempts> failed_attempts_;
  const std::shared_ptr<const SigningKeys> signing_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<stats::Telemetry> tel_;
  std::shared_ptr<pool::Pool> pool_;
  bool draining_ = false;
};

}  // namespace glimpsor::server
