// Searching captured log lines: shared by the in-memory sink and the binary's log file reader.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace glimpsor::testing {

// True when `line` contains every one of `parts`.
inline bool HasAll(const std::string& line, std::initializer_list<std::string> parts) {
  for (const auto& p : parts) {
    if (line.find(p) == std::string::npos) return false;
  }
  return true;
}

// The lines containing every one of `parts`, in order.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines,
                                          std::initializer_list<std::string> parts) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (HasAll(l, parts)) out.push_back(l);
  }
  return out;
}

// The first line containing `part`, if any.
inline std::optional<std::string> FirstWith(const std::vector<std::string>& lines,
                                            const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return l;
  }
  return std::nullopt;
}

}  // namespace glimpsor::testing
