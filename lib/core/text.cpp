/*
 * Stateless text helpers that work on bytes, so lengths and limits count bytes rather than
 * characters. The string forms of case folding and the comparison apply the header's one-byte
 * folding to each byte. Trimming returns a view into the caller's text, which must outlive it; the
 * other text results are new strings or are appended to the caller's.
 */
#include "lib/core/text.hpp"

namespace core {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = Lower(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // All blanks or empty: an empty view at the end of `text`.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void AppendHex(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
}

std::string Clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is readable because the size exceeds `limit`. With limit 4, "abcéz" (6 bytes) backs
  // up to 3 and gives "abc...[cut 3 bytes]"; the marker comes on top of the limit.
  std::size_t cut = limit;
  // Never split a UTF-8 sequence: back up to the start of the character at the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  std::string out(text.substr(0, cut));
  out.append("...[cut ").append(std::to_string(text.size() - cut)).append(" bytes]");
  return out;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string WithoutUserinfo(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  const std::size_t start = slashes + 2;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(at + 1));
  return out;
}

}  // namespace core
