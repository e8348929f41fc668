// The process lifecycle: serve after a fixed start-up delay, then stop gracefully on SIGINT or
// SIGTERM, or at once when serving fails.
#pragma once

#include <chrono>
#include <memory>

#include "lib/core/context.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/logger/logger.hpp"

namespace glimpsor::cmd {

// What the lifecycle drives.
class Server {
 public:
  virtual ~Server() = default;
  // Serves until stopped (no error) or until serving fails.
  virtual errors::Status Serve() = 0;
  // Graceful stop.
  virtual void Shutdown(const core::Context& ctx) = 0;
  // Immediate stop.
  virtual void Close() = 0;
};

// The pause between start and serving.
inline constexpr std::chrono::nanoseconds kStartDelay{2'222'000'000};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it creates later, so that
// they stay pending until Serve subscribes to them. Call first thing in main.
void HoldTerminationSignals();

// Starts the serve task (which waits `delay`, then calls srv->Serve()) and waits for the first of:
// SIGINT/SIGTERM, which shuts the server down (result: no error); a serve failure, which closes
// the server (result: that failure); or the serve task ending without one (result: no error).
// The serve task is not waited for.
errors::Status Serve(const std::shared_ptr<Server>& srv,
                     std::chrono::nanoseconds delay = kStartDelay);

// Runs the lifecycle for `srv` on a task of its own and waits for it; an absent server is a
// no-op. A failure is logged: an address already in use as the WARN "service is already
// listening", anything else as the ERROR "server error".
void RunLifecycle(const std::shared_ptr<Server>& srv, const std::shared_ptr<logger::Logger>& log,
                  std::chrono::nanoseconds delay = kStartDelay);

}  // namespace glimpsor::cmd
