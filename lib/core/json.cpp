#include "lib/core/json.hpp"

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

// Whether a string is written between its quotes as it is: printable ASCII with nothing that JSON
// or the HTML escaping would change. Anything else is left to the JSON library's own writer.
bool Plain(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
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
    out += '"';
    out += s;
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
