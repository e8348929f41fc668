// The Prometheus endpoint: the cumulative registry in the text exposition format.
#include "lib/quorvantmetrics/prometheus.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/respond.hpp"
#include "src/stats/process.hpp"
#include "src/stats/stats.hpp"

namespace glimpsor::server {

asio::awaitable<void> GetMetrics(Service& svc, ResponseWriter& w, Request r) {
  auto tel = svc.Tel();
  // Only the service's own recorder keeps a cumulative registry to expose.
  auto st = std::dynamic_pointer_cast<stats::Stats>(tel->Stats());
  if (!st || !st->All) {
    RespondError(
        svc,
        errors::Share(errors::New(errors::ErrStats, "metrics not implemented for this server")), w,
        r);
    co_return;
  }
  // Read copies the stores and resets nothing, so scrapes and /stats do not disturb each other.
  quorvantmetrics::Values values = st->All->Read();
  // The heap in use and the thread count are stored as counters but rise and fall: a Prometheus
  // counter must never go down, so they are exposed as gauges.
  for (const char* name : {"alloc", stats::kThreadsMetric}) {
    auto node = values.Counters.extract(tel->Metric(name, "server", "stats"));
    if (!node.empty()) values.Gauges[std::move(node.key())] = quorvantmetrics::Uint{node.mapped()};
  }
  std::string body = quorvantmetrics::prometheus::Render(values);
  w.Header().Set("Content-Type", std::string(quorvantmetrics::prometheus::kContentType));
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace glimpsor::server
