/*
 * Keeps the device presets in one table, built on first use, and offers it as a lookup by name and
 * as a JSON array. Both go through Devices, so a row added there is found and listed with no other
 * change.
 */
#include "src/server/devices.hpp"

namespace glimpsor::server {

// Row values follow the member order of Device: "ipad-air" is 820 by 1180 CSS pixels at scale 2,
// so 1640 by 2360 device pixels, with mobile and touch on.
const std::vector<Device>& Devices() {
  // Viewports and scales as the makers state them; user agents as each device's own browser
  // sends them.
  static const std::vector<Device> kDevices = {
      {"iphone-16", 393, 852, 3, true, true,
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/18.2 Mobile/15E148 Safari/604.1"},
      {"iphone-16-pro-max", 440, 956, 3, true, true,
       "Mozilla/5.0 (iPhone; CPU iPhone OS 18_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/18.2 Mobile/15E148 Safari/604.1"},
      {"ipad-air", 820, 1180, 2, true, true,
       "Mozilla/5.0 (iPad; CPU OS 18_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/18.2 Mobile/15E148 Safari/604.1"},
      {"pixel-9", 412, 923, 2.625, true, true,
       "Mozilla/5.0 (Linux; Android 15; Pixel 9) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/131.0.0.0 Mobile Safari/537.36"},
      {"galaxy-s24", 360, 780, 3, true, true,
       "Mozilla/5.0 (Linux; Android 14; SM-S921B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/131.0.0.0 Mobile Safari/537.36"},
      {"desktop-1366x768", 1366, 768, 1, false, false, ""},
      {"desktop-1920x1080", 1920, 1080, 1, false, false, ""},
      {"desktop-2560x1440", 2560, 1440, 1, false, false, ""},
  };
  return kDevices;
}

const Device* FindDevice(std::string_view name) {
  for (const Device& d : Devices()) {
    // The pointer stays valid after the return because the table is static and const. If two rows
    // shared a name, the first would win.
    if (d.name == name) return &d;
  }
  return nullptr;
}

core::OrderedJson DevicesDocument() {
  core::OrderedJson doc = core::OrderedJson::array();
  for (const Device& d : Devices()) {
    // Desktop rows keep "user_agent" as an empty string, so the objects all have the same seven
    // members.
    doc.push_back(core::OrderedJson{{"name", d.name},
                                    {"width", d.width},
                                    {"height", d.height},
                                    {"scale", d.scale},
                                    {"mobile", d.mobile},
                                    {"touch", d.touch},
                                    {"user_agent", d.user_agent}});
  }
  return doc;
}

}  // namespace glimpsor::server
