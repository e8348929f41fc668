#include "src/server/conditional.hpp"

#include "lib/core/text.hpp"

namespace glimpsor::server {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

// `tag` without its weakness prefix: the quoted opaque text the weak comparison compares.
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Whether the If-None-Match list `list` names `opaque` (or is "*"). Members are entity tags
// ([W/]"...", where a quoted text may hold commas) separated by commas and blanks.
bool ListNames(std::string_view list, std::string_view opaque) {
  std::size_t i = 0;
  while (i < list.size()) {
    if (Blank(list[i]) || list[i] == ',') {
      ++i;
      continue;
    }
    if (list[i] == '*') return true;
    const std::size_t start = i;
    if (list.substr(i, 2) == "W/") i += 2;
    if (i >= list.size() || list[i] != '"') return false;
    const std::size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (Opaque(list.substr(start, close + 1 - start)) == opaque) return true;
    i = close + 1;
  }
  return false;
}

}  // namespace

bool NoneMatchNames(const Headers& h, std::string_view etag) {
  const std::string_view opaque = Opaque(etag);
  for (const std::string& list : h.Values("If-None-Match")) {
    if (ListNames(list, opaque)) return true;
  }
  return false;
}

bool NoCache(const Headers& h) {
  for (const std::string& field : h.Values("Cache-Control")) {
    // Directives are separated by commas outside quoted values (where a backslash escapes).
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= field.size(); ++i) {
      if (i < field.size()) {
        if (quoted && field[i] == '\\') {
          ++i;
        } else if (field[i] == '"') {
          quoted = !quoted;
        }
        if (quoted || field[i] != ',') continue;
      }
      std::string_view d = std::string_view(field).substr(start, i - start);
      start = i + 1;
      d = d.substr(0, d.find('='));
      while (!d.empty() && Blank(d.front()))
        d.remove_prefix(1);
      while (!d.empty() && Blank(d.back()))
        d.remove_suffix(1);
      if (core::EqualFold(d, "no-cache")) return true;
    }
  }
  return false;
}

}  // namespace glimpsor::server
