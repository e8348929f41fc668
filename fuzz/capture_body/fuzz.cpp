// The JSON body of POST /: read as one object (syntax, duplicate members, depth), read into a
// capture request (every member, the target's context, the device), the request's key, and what
// the log shows of the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/server/json_body.hpp"
#include "src/server/options.hpp"

using namespace glimpsor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  static const config::Settings kSettings;
  if (auto body = server::ReadJsonObject(raw)) {
    if (auto request = server::ParseCaptureRequest(*body, kSettings)) (void)request->Key();
  }
  (void)server::LoggedJsonBody(raw);
  return 0;
}
