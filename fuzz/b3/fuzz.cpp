// B3 extraction over a header set: the input is lines of "name:value" (a line without ":" is a
// name with an empty value), read through both carriers the tracer accepts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "src/stats/tracer/propagation.hpp"

using namespace glimpsor::stats::tracer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HTTPHeadersCarrier::Headers headers;
  std::map<std::string, std::string> map;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::string value(colon == std::string_view::npos ? std::string_view()
                                                      : line.substr(colon + 1));
    headers.emplace_back(name, value);
    map[name] = value;
  }
  HTTPHeadersCarrier hc(headers);
  auto a = ExtractB3(hc);
  TextMapCarrier tc(map);
  auto b = ExtractB3(tc);
  if (a && *a) {
    // What was extracted can be injected again.
    std::map<std::string, std::string> out;
    TextMapCarrier oc(out);
    InjectB3(static_cast<const SpanContext&>(**a), oc);
  }
  (void)b;
  return 0;
}
