/*
 * Cleans an endpoint name and then admits it to a capped set under one mutex, so the lookup, the
 * size test and the insert act as one step.
 */
#include "src/stats/endpoints.hpp"

namespace glimpsor::stats {

std::string SafeMetricPiece(std::string_view piece) {
  std::string out(piece);
  for (auto& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string EndpointNames::Bound(std::string_view endpoint) {
  std::string safe = SafeMetricPiece(endpoint);
  std::lock_guard lock(mu_);
  // Looked up in cleaned form: "a/b" and "a_b" share one entry.
  if (known_.contains(safe)) return safe;
  if (known_.size() >= kMaxErrorEndpoints) return std::string(kOtherEndpoint);
  known_.insert(safe);
  return safe;
}

}  // namespace glimpsor::stats
