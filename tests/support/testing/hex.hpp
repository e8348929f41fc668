// Hex helpers for byte-table tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace glimpsor::testing {

// "0a 00 01" style text of the bytes.
inline std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

// The same for a string's bytes, for building expectations too: Hex("ab") == "61 62".
inline std::string Hex(std::string_view s) {
  return Hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Bytes from "0a 00 01" style text (blanks ignored).
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace glimpsor::testing
