/*
 * A stateless do-nothing facade: callers can call it unconditionally, but must null-check the
 * recorder and tracer it returns.
 */
#include "src/stats/telemetry.hpp"

namespace glimpsor::stats {
namespace {

class NoTelemetry final : public Telemetry {
 public:
  void Close() override {}
  std::string Host() override { return {}; }
  std::string Metric(std::string_view, std::string_view, std::string_view) override { return {}; }
  std::shared_ptr<Recorder> Stats() override { return nullptr; }
  std::shared_ptr<opentracing::Tracer> Tracer() override { return nullptr; }
};

}  // namespace

std::shared_ptr<Telemetry> Off() {
  // Built on the first call, exactly once even if threads race; returned copies share ownership.
  static const std::shared_ptr<Telemetry> off = std::make_shared<NoTelemetry>();
  return off;
}

}  // namespace glimpsor::stats
