// The pixels of a PNG, for tests that check what a capture shows (a colour, a transparent
// background), decoded with zlib.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace glimpsor::support::pages {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> rgba;  // row by row, top left first

  Rgba At(std::uint32_t x, std::uint32_t y) const { return rgba[std::size_t{y} * width + x]; }
};

// The pixels of an 8-bit RGB or RGBA PNG that is not interlaced (what Chromium writes); nothing
// for anything else or a damaged image.
std::optional<Pixels> DecodePng(const std::string& png);

}  // namespace glimpsor::support::pages
