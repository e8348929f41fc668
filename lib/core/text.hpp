// Small text helpers shared by the libraries and the service: ASCII case folding, blanks trimmed,
// bytes as hex digits, the boolean words settings and registries accept, and credentials taken out
// of addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core {

// One byte with its case folded: Lower maps A-Z to a-z, Upper maps a-z to A-Z; any other byte,
// those of UTF-8 sequences included, is returned unchanged (no locale involved).
constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `s` with the ASCII letters lower-cased (upper-cased); other bytes unchanged.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// `text` without the blanks (spaces and horizontal tabs) at its start and end; a view of `text`.
std::string_view TrimBlanks(std::string_view text);

// Appends each byte of `bytes` to `out` as two lower-case hex digits, high nibble first.
void AppendHex(std::string& out, std::span<const unsigned char> bytes);

// `text` itself when it is at most `limit` bytes; else its first `limit` bytes (fewer, so that no
// UTF-8 character is split) followed by the marker "...[cut N bytes]".
std::string Clip(std::string_view text, std::size_t limit);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" are
// false; anything else is nullopt.
std::optional<bool> ParseBool(std::string_view text);

// `text` with the user information ("user:password@") of the address it holds removed, so that
// an address can be logged, published or echoed without its credentials. Only the part between
// "//" and the end of the authority (the first "/", "?" or "#" after it) is looked at, up to its
// last "@"; text with no such part is returned as it is, whether it parses as an address or not.
std::string WithoutUserinfo(std::string_view text);

}  // namespace core
