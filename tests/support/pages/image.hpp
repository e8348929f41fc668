// The format, pixel size and alpha channel of a captured image, read from its header: PNG, JPEG or
// WebP, for tests that check what format an image is in.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tests/support/pages/png.hpp"

namespace glimpsor::support::pages {

struct ImageHeader {
  std::string format;  // "png", "jpeg", "webp", or "" for anything else
  PngSize size;        // 0x0 when unknown
  bool alpha = false;  // png: a colour type with alpha; webp: the alpha flag
  bool operator==(const ImageHeader&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ImageHeader& h) {
  return os << (h.format.empty() ? "?" : h.format) << " " << h.size << (h.alpha ? " alpha" : "");
}

namespace image_detail {

inline std::uint32_t Byte(const std::string& s, std::size_t at) {
  return at < s.size() ? static_cast<unsigned char>(s[at]) : 0;
}
inline std::uint32_t Le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | Byte(s, at + static_cast<std::size_t>(i));
  return v;
}
inline std::uint32_t Be16(const std::string& s, std::size_t at) {
  return (Byte(s, at) << 8) | Byte(s, at + 1);
}

// The size in the first start-of-frame segment.
inline PngSize JpegSize(const std::string& s) {
  for (std::size_t at = 2; at + 9 < s.size();) {
    if (Byte(s, at) != 0xFF) return {};
    const std::uint32_t marker = Byte(s, at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return {Be16(s, at + 7), Be16(s, at + 5)};
    at += 2 + Be16(s, at + 2);
  }
  return {};
}

// The first chunk's size: lossy (VP8), lossless (VP8L) or extended (VP8X, the canvas).
inline ImageHeader WebpHeader(const std::string& s) {
  ImageHeader h{"webp", {}, false};
  const std::string chunk = s.substr(12, 4);
  if (chunk == "VP8 ") {
    h.size = {Le(s, 26, 2) & 0x3FFF, Le(s, 28, 2) & 0x3FFF};
  } else if (chunk == "VP8L") {
    const std::uint32_t bits = Le(s, 21, 4);
    h.size = {(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    h.alpha = (bits >> 28) & 1;
  } else if (chunk == "VP8X") {
    h.size = {Le(s, 24, 3) + 1, Le(s, 27, 3) + 1};
    h.alpha = (Byte(s, 20) & 0x10) != 0;
  }
  return h;
}

}  // namespace image_detail

inline ImageHeader ReadImageHeader(const std::string& image) {
  namespace d = image_detail;
  if (PngSize png = ReadPngSize(image); png.width > 0) {
    const std::uint32_t colour = d::Byte(image, 25);
    return {"png", png, colour == 4 || colour == 6};
  }
  if (image.size() > 4 && d::Byte(image, 0) == 0xFF && d::Byte(image, 1) == 0xD8 &&
      d::Byte(image, 2) == 0xFF) {
    return {"jpeg", d::JpegSize(image), false};
  }
  if (image.size() > 30 && image.compare(0, 4, "RIFF") == 0 && image.compare(8, 4, "WEBP") == 0) {
    return d::WebpHeader(image);
  }
  return {};
}

}  // namespace glimpsor::support::pages
