// The width and height recorded in a PNG's header, for tests that check captured images.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace glimpsor::support::pages {

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PngSize&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PngSize& s) {
  return os << s.width << "x" << s.height;
}

// 0x0 when `png` does not start with a PNG signature and header chunk.
inline PngSize ReadPngSize(const std::string& png) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return {};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

}  // namespace glimpsor::support::pages
