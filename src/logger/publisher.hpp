// The seam between the service's producers of broker messages (logger, tracer) and the broker
// adapter that delivers them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/core/context.hpp"

namespace glimpsor::logger {

// Publishes one message to the broker. A call never waits for the broker and never fails.
class RillPublisher {
 public:
  virtual ~RillPublisher() = default;
  virtual void Pub(const core::Context& ctx, std::string_view exchange, std::string_view route,
                   std::string payload) = 0;
};

// How long a publishing worker woken by a log entry or span waits for the rest of the burst before
// it starts on them, so that a steady stream costs one wake-up per burst instead of one per item
// (see core::Chan::Receiver). It is also the most a queued item waits for an idle worker.
inline constexpr std::chrono::milliseconds kPublishLinger{2};

}  // namespace glimpsor::logger
