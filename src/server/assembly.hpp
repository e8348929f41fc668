// The service assembly: the Rill broker adapter and the telemetry facade a server is built with.
#pragma once

#include <memory>

#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"
#include "src/server/server.hpp"

namespace glimpsor::server {

// Builds the broker adapter from the settings (absent when its credentials or start failed; it
// logged why), attaches it to `log` so log entries are published, and builds the telemetry facade
// publishing its spans through it. Fails with Stats "unable to setup server telemetry" when the
// facade cannot be built; the adapter then stays attached to the logger.
errors::Result<Server::Assembly> Assemble(const config::Settings& settings,
                                          const std::shared_ptr<logger::Logger>& log);

}  // namespace glimpsor::server
