// The capture pool's load as metrics: gauges for jobs waiting, clients with jobs waiting, workers
// busy and live and Chromium processes running, one duration histogram per capture phase, and a
// counter of the browsers' connections the target rule refused, recorded through the telemetry
// facade into both registries.
#pragma once

#include <memory>

#include "src/pool/pool.hpp"
#include "src/stats/telemetry.hpp"

namespace glimpsor::server {

// An observer for pool::New; nullptr when `tel` (not null) has no stats recorder.
std::shared_ptr<pool::Observer> NewCaptureMetrics(const std::shared_ptr<stats::Telemetry>& tel);

}  // namespace glimpsor::server
