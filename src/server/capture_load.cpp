/*
 * Passes the capture pool's events to the stats recorder under metric names obtained from the
 * telemetry facade. NewCaptureMetrics builds the observer only when there is a recorder, so the
 * methods use it without a null check. A load report overwrites all five gauges, while phases and
 * refused connections are recorded one event at a time.
 */
#include "src/server/capture_load.hpp"

#include <cstdint>
#include <string>

namespace glimpsor::server {
namespace {

class CaptureMetrics final : public pool::Observer {
 public:
  CaptureMetrics(std::shared_ptr<stats::Telemetry> tel, std::shared_ptr<stats::Recorder> rec)
      : tel_(std::move(tel)),
        rec_(std::move(rec)),
        waiting_(tel_->Metric("jobs_waiting", "pool", "capture")),
        clients_(tel_->Metric("clients_waiting", "pool", "capture")),
        busy_(tel_->Metric("workers_busy", "pool", "capture")),
        live_(tel_->Metric("workers_live", "pool", "capture")),
        browsers_(tel_->Metric("chromium_processes", "pool", "capture")),
        refused_(tel_->Metric("proxy_refused", "pool", "capture")) {}

  void LoadChanged(const pool::Load& load) override {
    rec_->SetGauge(waiting_, static_cast<std::uint64_t>(load.queued));
    rec_->SetGauge(clients_, static_cast<std::uint64_t>(load.clients));
    rec_->SetGauge(busy_, static_cast<std::uint64_t>(load.busy));
    rec_->SetGauge(live_, static_cast<std::uint64_t>(load.live));
    rec_->SetGauge(browsers_, static_cast<std::uint64_t>(load.browsers));
  }

  void Phase(std::string_view phase, std::chrono::nanoseconds d) override {
    // The phase is part of the name, so this name is made per call, unlike those the constructor
    // prepares.
    rec_->RecordDuration(tel_->Metric("capture_phase", phase, "capture"), d);
  }

  void ConnectionRefused() override { rec_->Increment(refused_); }

 private:
  // Must stay declared before the names: members are initialised in declaration order, and the
  // names are made through this pointer.
  const std::shared_ptr<stats::Telemetry> tel_;
  const std::shared_ptr<stats::Recorder> rec_;
  const std::string waiting_, clients_, busy_, live_, browsers_, refused_;
};

}  // namespace

std::shared_ptr<pool::Observer> NewCaptureMetrics(const std::shared_ptr<stats::Telemetry>& tel) {
  auto rec = tel->Stats();
  if (!rec) return nullptr;
  return std::make_shared<CaptureMetrics>(tel, std::move(rec));
}

}  // namespace glimpsor::server
