// Duration text from settings: parsing never misbehaves, and whatever parses is written back in a
// form that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/core/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = core::ParseDuration(text);
  if (!d) return 0;
  auto again = core::ParseDuration(core::FormatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
