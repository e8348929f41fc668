// The stand-in browser (fake_chromium) in a chosen mode. The service hands a browser only an
// allow-listed part of its own environment, so a test cannot pick the mode by setting
// FAKE_CHROMIUM_MODE in the test process: FakeChromium() writes a small launcher script that sets
// it for the stand-in alone.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>

#include "tests/support/pages/leftovers.hpp"

namespace glimpsor::support::pages {

// The path of an executable script under TestRoot() that runs the stand-in `fake` (the
// fake_chromium target's file) with FAKE_CHROMIUM_MODE=`mode` and the arguments it was given.
inline std::string FakeChromium(const std::string& fake, const std::string& mode) {
  static std::atomic<int> next{0};
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s)
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string path = TestRoot() + "/fake-chromium-" + std::to_string(next++);
  std::ofstream(path) << "#!/bin/sh\nFAKE_CHROMIUM_MODE=" << quoted(mode) << " exec "
                      << quoted(fake) << " \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace glimpsor::support::pages
