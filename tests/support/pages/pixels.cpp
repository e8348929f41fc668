/*
 * Decodes a PNG in steps: DecodePng walks the chunks, takes size and colour type from IHDR and
 * joins the IDAT data, Inflate unpacks it, Unfilter restores the bytes row by row, and the result
 * is widened to RGBA. Each step depends on the sizes worked out before it, and a failed check in
 * any of them yields nullopt.
 */
#include "tests/support/pages/pixels.hpp"

#include <zlib.h>

#include <cstdlib>

namespace glimpsor::support::pages {

namespace {

// Big-endian: 00 00 01 2C gives 300. The caller makes sure that four bytes are there.
std::uint32_t Be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The zlib stream of the image data, inflated; `expected` bytes or nothing.
std::optional<std::vector<std::uint8_t>> Inflate(const std::string& z, std::size_t expected) {
  std::vector<std::uint8_t> out(expected);
  // Holds the room available on entry and the bytes written on return. More data than expected
  // makes uncompress fail; less is caught by comparing the sizes.
  uLongf size = static_cast<uLongf>(expected);
  if (uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(z.data()),
                 static_cast<uLong>(z.size())) != Z_OK ||
      size != expected) {
    return std::nullopt;
  }
  return out;
}

// Picks whichever of left, up and upper left is closest to a + b - c. For 10, 20, 10 that is 20,
// so b is chosen. Ties go to a, then b, as the PNG format demands.
std::uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filter of each row in place; false on an unknown filter type.
bool Unfilter(std::vector<std::uint8_t>& data, std::size_t rows, std::size_t stride,
              std::size_t bpp) {
  for (std::size_t y = 0; y < rows; ++y) {
    // A row takes stride + 1 bytes, the first being its filter type. At 2 RGB pixels a row, stride
    // is 6 and row 1 starts at 7.
    std::uint8_t* row = &data[y * (stride + 1)];
    const std::uint8_t type = row[0];
    std::uint8_t* cur = row + 1;
    // The row above is already restored, which the filters rely on; rows must therefore go from
    // top to bottom.
    const std::uint8_t* up = y > 0 ? cur - (stride + 1) : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The same channel one pixel to the left; neighbours outside the image count as 0.
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= bpp ? up[i - bpp] : 0;
      switch (type) {
        case 0:
          break;
        case 1:
          cur[i] = static_cast<std::uint8_t>(cur[i] + a);
          break;
        case 2:
          cur[i] = static_cast<std::uint8_t>(cur[i] + b);
          break;
        case 3:
          // The sum is an int and does not wrap: 200 and 100 average to 150. Only the final result
          // is cut to 8 bits.
          cur[i] = static_cast<std::uint8_t>(cur[i] + (a + b) / 2);
          break;
        case 4:
          cur[i] = static_cast<std::uint8_t>(cur[i] + Paeth(a, b, c));
          break;
        default:
          return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<Pixels> DecodePng(const std::string& png) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes are the signature (8) and a whole IHDR chunk (12 + 13).
  if (png.size() < 33 || png.compare(0, 8, kSignature) != 0) return std::nullopt;
  Pixels px;
  int colour = -1;
  std::string idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = Be32(png, at);
    // The loop condition keeps this subtraction from going below zero. Past this check the chunk's
    // data and checksum lie within the string.
    if (len > png.size() - at - 12) return std::nullopt;
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR" && len >= 13) {
      px.width = Be32(png, at + 8);
      px.height = Be32(png, at + 12);
      const int depth = static_cast<unsigned char>(png[at + 16]);
      colour = static_cast<unsigned char>(png[at + 17]);
      const int interlace = static_cast<unsigned char>(png[at + 20]);
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) return std::nullopt;
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so the parts are joined before
      // inflating.
      idat.append(png, at + 8, len);
    }
    at += 12 + len;
  }
  // colour is still -1 when no IHDR was found.
  if (colour < 0 || px.width == 0 || px.height == 0) return std::nullopt;
  const std::size_t bpp = colour == 6 ? 4 : 3;
  const std::size_t stride = px.width * bpp;
  // One filter byte per row is added: 2x2 RGBA has stride 8 and must inflate to 18 bytes.
  auto data = Inflate(idat, (stride + 1) * px.height);
  if (!data || !Unfilter(*data, px.height, stride, bpp)) return std::nullopt;
  px.rgba.reserve(std::size_t{px.width} * px.height);
  for (std::size_t y = 0; y < px.height; ++y) {
    const std::uint8_t* row = &(*data)[y * (stride + 1) + 1];
    for (std::size_t x = 0; x < px.width; ++x) {
      const std::uint8_t* p = row + x * bpp;
      // RGB has no alpha, so its pixels become opaque.
      px.rgba.push_back({p[0], p[1], p[2], bpp == 4 ? p[3] : std::uint8_t{255}});
    }
  }
  return px;
}

}  // namespace glimpsor::support::pages
