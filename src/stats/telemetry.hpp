// The interfaces through which the HTTP service traces and counts: the Telemetry facade and its
// metrics Recorder. A telemetry facade is never null where the service hands it around: a service
// without one, or whose telemetry was closed, holds Off().
#pragma once

#include <opentracing/tracer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json.hpp"
#include "lib/quorvantmetrics/quorvantmetrics.hpp"

namespace glimpsor::stats {

// Records metrics into the service's registries. Recording never fails.
class Recorder {
 public:
  virtual ~Recorder() = default;

  virtual void Increment(const std::string& name) = 0;
  virtual void Add(const std::string& name, std::uint64_t n) = 0;
  virtual void Set(const std::string& name, std::uint64_t n) = 0;
  virtual void SetGauge(const std::string& name, quorvantmetrics::Gauge v) = 0;
  virtual void RecordValue(const std::string& name, double v) = 0;
  virtual void SetHistogramValue(const std::string& name, double v) = 0;
  virtual void RecordDuration(const std::string& name, std::chrono::nanoseconds d) = 0;
  virtual void SetText(const std::string& name, const std::string& text) = 0;
  virtual bool Ready() = 0;
  // The packaged metrics document (metric name -> {"_type", "_value"}) of the cumulative registry
  // when `all`, else of the registry that resets on every read; nullopt when none was produced.
  virtual std::optional<core::Json> FlushMetrics(bool all) = 0;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;

  virtual void Close() = 0;
  virtual std::string Host() = 0;
  // metric + "|ST[component:glimpsor,service:glimpsor,host:<host>,kind:<kind>,operation:<op>]"
  virtual std::string Metric(std::string_view metric, std::string_view kind,
                             std::string_view operation) = 0;
  // May be absent.
  virtual std::shared_ptr<Recorder> Stats() = 0;
  // May be absent.
  virtual std::shared_ptr<opentracing::Tracer> Tracer() = 0;
};

// The telemetry of a service that has none: no recorder, no tracer (both absent), an empty host
// and empty metric names, and a Close that does nothing. One object shared by every caller.
std::shared_ptr<Telemetry> Off();

}  // namespace glimpsor::stats
