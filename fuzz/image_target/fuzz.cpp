// The image endpoint's outside input: the raw query string as the server splits and decodes it,
// read into a capture request (every option, and the request's key), then the "url" value through
// the target rule's host and port reading and the decisions made before any lookup (the service's
// own ports among them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/server/http.hpp"
#include "src/server/options.hpp"
#include "src/target/target.hpp"

using namespace glimpsor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  server::Query q = server::ParseQuery(raw);
  if (auto request = server::ParseCaptureRequest(q)) (void)request->Key();
  static const target::Rule kRules[] = {
      {config::TargetPolicy::Public, {}},
      {config::TargetPolicy::Public, {"localhost", ".example.com"}},
      {config::TargetPolicy::Open, {".example.com"}},
      {config::TargetPolicy::Open, {}, {80, 15080}},
  };
  for (const auto& [name, values] : q) {
    for (const auto& v : values) {
      auto host = target::HostOf(v);
      const std::uint16_t port = target::PortOf(v).value_or(0);
      if (!host) continue;
      target::LiteralAddress(*host);
      for (const auto& rule : kRules) {
        target::DecideByName(rule, *host, true);
        target::DecideByName(rule, *host, false);
        target::Decide(rule, *host, port, true);
      }
    }
  }
  // The whole input as a target, too.
  if (auto host = target::HostOf(raw)) {
    if (auto a = target::LiteralAddress(*host)) target::PublicAddress(*a);
    target::HostListed(*host, {"localhost", ".example.com"});
  }
  return 0;
}
