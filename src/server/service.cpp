#include "src/server/service.hpp"

#include "src/pool/pool.hpp"
#include "src/server/access_tokens.hpp"

namespace glimpsor::server {

Service::Service(config::Settings settings, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<stats::Telemetry> tel, std::shared_ptr<const AccessTokens> tokens)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      tokens_(std::move(tokens)),
      tel_(std::move(tel)) {}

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
  tel_ = std::move(tel);
}

std::shared_ptr<stats::Telemetry> Service::TakeTel() {
  std::lock_guard lock(mu_);
  return std::move(tel_);
}

bool Service::AdoptPool(std::shared_ptr<pool::Pool> p) {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  pool_ = std::move(p);
  return true;
}

std::shared_ptr<pool::Pool> Service::BeginStop() {
  std::lock_guard lock(mu_);
  draining_ = true;
  return pool_;
}

}  // namespace glimpsor::server
