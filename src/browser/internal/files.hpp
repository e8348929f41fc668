// Files the driver reads whole: the scripts and rule sets of the blocking options.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "src/browser/result.hpp"

namespace glimpsor::browser {

// The whole content of the file at `path`, or "cannot read <path>".
inline Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return Fail("cannot read " + path);
  return text.str();
}

}  // namespace glimpsor::browser
