/*
 * Keeps the state that the handlers of one server share. The telemetry, the pool and the draining
 * flag change after construction, so they are read and written under `mu_`. Their getters return
 * copies of the shared pointers, so a request can hold on to an object after a stop has begun.
 * AdoptPool and BeginStop take the same lock, so a new pool is either refused or handed to the
 * stop.
 */
#include "src/server/service.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "src/pool/pool.hpp"
#include "src/server/access_tokens.hpp"
#include "src/server/failed_attempts.hpp"
#include "src/server/flights.hpp"
#include "src/server/image_cache.hpp"
#include "src/server/signing.hpp"

namespace glimpsor::server {
namespace {

// The cache the settings ask for: none without a positive time limit.
std::shared_ptr<ImageCache> NewCache(const config::Settings& s) {
  if (s.cache_ttl <= std::chrono::nanoseconds::zero()) return nullptr;
  // Capped so that the shift from MiB to bytes cannot overflow 64 bits; a size of 64 becomes
  // 67108864.
  const std::int64_t mib = std::min<std::int64_t>(s.cache_size, INT64_MAX >> 20);
  return std::make_shared<ImageCache>(s.cache_ttl, static_cast<std::size_t>(mib) << 20);
}

}  // namespace

// The later initializers read `settings_`, not the moved-from parameter, so `settings_` has to be
// declared before those members.
Service::Service(config::Settings settings, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<stats::Telemetry> tel, std::shared_ptr<const AccessTokens> tokens,
                 std::shared_ptr<const SigningKeys> signing)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      tokens_(std::move(tokens)),
      flights_(std::make_unique<Flights>(settings_.share_captures)),
      cache_(NewCache(settings_)),
      failed_attempts_(std::make_unique<FailedAttempts>(settings_.auth_failure_limit)),
      signing_(std::move(signing)),
      tel_(tel ? std::move(tel) : stats::Off()) {}

Service::~Service() = default;

std::shared_ptr<stats::Telemetry> Service::Tel() const {
  std::lock_guard lock(mu_);
  return tel_;
}

std::shared_ptr<pool::Pool> Service::Pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

bool Service::Draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

void Service::SetTel(std::shared_ptr<stats::Telemetry> tel) {
  std::lock_guard lock(mu_);
  tel_ = tel ? std::move(tel) : stats::Off();
}

// Leaves stats::Off() in place, so a request still running can go on calling Tel(), and a second
// stop does not get the same telemetry again.
std::shared_ptr<stats::Telemetry> Service::TakeTel() {
  std::lock_guard lock(mu_);
  return std::exchange(tel_, stats::Off());
}

bool Service::AdoptPool(std::shared_ptr<pool::Pool> p) {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  pool_ = std::move(p);
  return true;
}

// The result is null when no pool was adopted; `pool_` itself stays set.
std::shared_ptr<pool::Pool> Service::BeginStop() {
  std::lock_guard lock(mu_);
  draining_ = true;
  return pool_;
}

}  // namespace glimpsor::server
