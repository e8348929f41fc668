// What a finished capture hands back: the encoded picture and what the answer says about it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace glimpsor::pool {

// A picture that was cut: the size drawn, then the size the page had, both in the picture's
// (device) pixels.
struct Clip {
  std::int64_t drawn_width = 0;
  std::int64_t drawn_height = 0;
  std::int64_t page_width = 0;
  std::int64_t page_height = 0;

  bool operator==(const Clip&) const = default;
};

struct Picture {
  std::string bytes;              // encoded in the request's format
  std::optional<Clip> clipped{};  // set when the picture is smaller than what was asked for
  int target_status = 0;          // the main document's HTTP status; 0: not known

  bool operator==(const Picture&) const = default;
};

}  // namespace glimpsor::pool
