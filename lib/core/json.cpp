#include "lib/core/json.hpp"

#include <cmath>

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
  if (s.find_first_of("<>&\xe2") == std::string::npos) return s;
  return EscapeHTML(s);
}

}  // namespace

std::string Dump(const Json& v) {
  return EscapeHTMLOwned(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Dump(const OrderedJson& v) {
  return EscapeHTMLOwned(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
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
