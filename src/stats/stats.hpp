// The telemetry facade: the service's tracer with its Rill span recorder, and `Stats`, the metrics
// recorder that feeds every metric into two registries at once: `All`, cumulative since start (and
// submitted to the monitoring trap when GLIMPSOR_STATS_INTERVAL is positive), and `Since`, reset at
// every read.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/quorvantmetrics/quorvantmetrics.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/stats/telemetry.hpp"
#include "src/stats/tracer/rill_recorder.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::stats {

class Stats : public Recorder {
 public:
  Stats(std::unique_ptr<quorvantmetrics::QuorvantMetrics> all,
        std::unique_ptr<quorvantmetrics::QuorvantMetrics> since)
      : All(std::move(all)), Since(std::move(since)) {}

  void Increment(const std::string& name) override;
  void Add(const std::string& name, std::uint64_t n) override;
  void Set(const std::string& name, std::uint64_t n) override;
  void SetGauge(const std::string& name, quorvantmetrics::Gauge v) override;
  void RecordValue(const std::string& name, double v) override;
  void SetHistogramValue(const std::string& name, double v) override;
  void RecordDuration(const std::string& name, std::chrono::nanoseconds d) override;
  void SetText(const std::string& name, const std::string& text) override;
  bool Ready() override;
  std::optional<core::Json> FlushMetrics(bool all) override;

  const std::unique_ptr<quorvantmetrics::QuorvantMetrics> All;
  const std::unique_ptr<quorvantmetrics::QuorvantMetrics> Since;
};

// The two registries, configured by the settings. Fails with a Stats error "unable to create all
// telemetry recorder" or "unable to create reset telemetry recorder" around the registry's own.
errors::Result<std::shared_ptr<Stats>> NewStats(const config::Settings& settings,
                                                std::shared_ptr<logger::Logger> log);

// The facade. `publisher` may be absent: finished spans are then encoded and dropped.
errors::Result<std::shared_ptr<Telemetry>> New(const config::Settings& settings,
                                               const std::shared_ptr<logger::Logger>& log,
                                               std::shared_ptr<logger::RillPublisher> publisher);

// Hands the registries' log output to the service logger at level INFO.
std::shared_ptr<quorvantmetrics::Logger> RegistryLog(std::shared_ptr<logger::Logger> log);

}  // namespace glimpsor::stats
