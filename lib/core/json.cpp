#include "lib/core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace core {

std::string EscapeHTML(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
          out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Most documents hold nothing to escape: they are returned as they are, without a second pass
// that copies them.
std::string EscapeHTMLOwned(std::string s) {
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&' || c == '\xe2') return EscapeHTML(s);
  }
  return s;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at the start of `s` (the
// Unicode standard's table of well-formed sequences: no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 when there is none.
std::size_t Utf8Sequence(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return tail(1) ? 2 : 0;
  if (c == 0xe0) return tail(1, 0xa0) && tail(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return tail(1) && tail(2) ? 3 : 0;
  if (c == 0xed) return tail(1, 0x80, 0x9f) && tail(2) ? 3 : 0;
  if (c == 0xf0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (c == 0xf4) return tail(1, 0x80, 0x8f) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// The ASCII bytes a string may hold and still be written as it is: printable, and neither a quote,
// a backslash nor one of the characters the HTML escaping changes.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x7f; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether a string is written between its quotes as it is: plain ASCII (above) and well-formed
// UTF-8 that the HTML escaping leaves alone (U+2028 and U+2029 it escapes). Any other string is
// left to the JSON library's own writer.
bool Plain(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kPlainAscii[c]) return false;
      ++i;
      continue;
    }
    const std::size_t n = Utf8Sequence(s.substr(i));
    if (n == 0) return false;
    if (n == 3 && c == 0xe2 && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9'))
      return false;
    i += n;
  }
  return true;
}

template <class J>
void AppendValue(std::string& out, const J& v) {
  using T = typename J::value_t;
  char digits[24];
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      auto r = std::to_chars(digits, digits + sizeof digits, v.template get<std::int64_t>());
      out.append(digits, r.ptr);
      return;
    }
    case T::number_unsigned: {
      auto r = std::to_chars(digits, digits + sizeof digits, v.template get<std::uint64_t>());
      out.append(digits, r.ptr);
      return;
    }
    case T::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        AppendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    default:
      // Floating-point numbers (and the library's binary and discarded values) as it writes them.
      out += EscapeHTMLOwned(v.dump(-1, ' ', false, J::error_handler_t::replace));
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  if (Plain(s)) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s.data(), s.size());
    out += '"';
    return;
  }
  // The library escapes each string on its own, so writing one alone gives the same text as
  // writing it inside a document; the HTML escapes only ever change text inside strings.
  out += EscapeHTMLOwned(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void AppendJson(std::string& out, const Json& v) {
  AppendValue(out, v);
}

void AppendJson(std::string& out, const OrderedJson& v) {
  AppendValue(out, v);
}

std::string Dump(const Json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Dump(const OrderedJson& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

bool Encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v) {
        if (!Encodable(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace core
