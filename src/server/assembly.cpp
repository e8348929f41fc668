/*
 * Creates the broker adapter first and attaches it to the logger before telemetry is built, so
 * entries logged while stats::New runs can already go through it. The logger, telemetry and result
 * share one adapter.
 */
#include "src/server/assembly.hpp"

#include "src/broker/client.hpp"
#include "src/stats/stats.hpp"

namespace glimpsor::server {

errors::Result<Server::Assembly> Assemble(const config::Settings& settings,
                                          const std::shared_ptr<logger::Logger>& log) {
  Server::Assembly parts;
  std::shared_ptr<broker::Client> adapter = broker::Client::NewClient(settings, log);
  parts.rill = adapter;
  if (adapter) log->SetRill(adapter);

  auto tel = stats::New(settings, log, adapter);
  if (!tel)
    return errors::Wrap(tel.Failure(), errors::ErrStats, "unable to setup server telemetry");
  parts.tel = std::move(*tel);
  return parts;
}

}  // namespace glimpsor::server
