// The seam between the service's producers of broker messages (logger, tracer) and the broker
// adapter that delivers them.
#pragma once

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

}  // namespace glimpsor::logger
