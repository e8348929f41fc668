// The bounded set of endpoint names that error metrics are counted under.
//
// An error's endpoint comes from the request path, which any client chooses. Every distinct name
// becomes metric streams in the registries, so the names are made safe for a metric name's tags
// and their number is capped: once `kMaxErrorEndpoints` names are known, any new one is counted as
// "other".
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace glimpsor::stats {

inline constexpr std::size_t kMaxErrorEndpoints = 64;
inline constexpr std::string_view kOtherEndpoint = "other";

// `piece` with every character outside [A-Za-z0-9_.-] replaced by "_".
std::string SafeMetricPiece(std::string_view piece);

class EndpointNames {
 public:
  // The name to count `endpoint` under: its safe form while fewer than kMaxErrorEndpoints names
  // are known or when it is known already, otherwise "other". Safe for concurrent use.
  std::string Bound(std::string_view endpoint);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> known_;
};

}  // namespace glimpsor::stats
