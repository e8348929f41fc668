// The devices a capture request may name (`device`): one row per device, with the viewport, scale,
// emulation and user agent a capture of it takes. The table is data: served as it is at
// GET /devices, named in the API document and the playground's menu, and applied by the `device`
// option before every other option, so that an option given explicitly overrides the device's
// value whatever order the request gives them in.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/core/json.hpp"

namespace glimpsor::server {

struct Device {
  std::string_view name;
  std::int64_t width;   // viewport, CSS pixels
  std::int64_t height;  // viewport, CSS pixels
  double scale;         // device pixels per CSS pixel
  bool mobile;          // mobile viewport emulation
  bool touch;           // touch events
  // The user agent its browser sends; empty: the capturing browser's own (the desktops).
  std::string_view user_agent;
};

// Every device, phones and tablets first, then desktops by size.
const std::vector<Device>& Devices();

// The device named `name` (exactly, as listed), or null.
const Device* FindDevice(std::string_view name);

// The table as GET /devices answers it: an array of objects with the members of Device.
core::OrderedJson DevicesDocument();

}  // namespace glimpsor::server
