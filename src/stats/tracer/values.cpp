/*
 * Copies OpenTracing values into self-contained ones and renders them as text. Both jobs go
 * through the value's possible kinds and recurse into lists and dictionaries. TextOf recognises
 * the text kinds for ValueText, which FieldText in turn falls back on for everything except a
 * top-level floating-point number.
 */
#include "src/stats/tracer/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace glimpsor::stats::tracer {
namespace {

using opentracing::Dictionary;
using opentracing::Value;
using opentracing::Values;
using ValuesBox = opentracing::util::recursive_wrapper<Values>;
using DictionaryBox = opentracing::util::recursive_wrapper<Dictionary>;

std::string NonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Shortest round-trip digits, written in exponent form when the decimal exponent is below -4 or
// at least 21, otherwise in plain decimal form.
std::string ShortestFloat(double d) {
  // Infinities and NaN print without an exponent, so they must leave before the search for 'e'.
  if (!std::isfinite(d)) return NonFinite(d);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  // Reads the signed exponent after 'e': 0.0001 prints as 1e-04, giving -4 and so plain 0.0001,
  // while 0.00001 gives -5 and stays 1e-05.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Value OwnValue(const Value& v) {
  if (v.is<opentracing::string_view>()) {
    return Value(std::string(v.get<opentracing::string_view>()));
  }
  if (v.is<const char*>()) {
    const char* s = v.get<const char*>();
    return s == nullptr ? Value(nullptr) : Value(std::string(s));
  }
  // The variant holds lists and dictionaries boxed, so the test names the box while get takes the
  // plain type.
  if (v.is<ValuesBox>()) {
    Values out;
    for (const Value& e : v.get<Values>())
      out.push_back(OwnValue(e));
    return Value(std::move(out));
  }
  if (v.is<DictionaryBox>()) {
    Dictionary out;
    for (const auto& [k, e] : v.get<Dictionary>())
      out.emplace(k, OwnValue(e));
    return Value(std::move(out));
  }
  return v;
}

// The view points into `v` or the buffer it refers to, so it must not outlive either.
std::optional<std::string_view> TextOf(const Value& v) {
  if (v.is<std::string>()) return std::string_view(v.get<std::string>());
  if (v.is<opentracing::string_view>()) {
    auto s = v.get<opentracing::string_view>();
    return std::string_view(s.data(), s.size());
  }
  if (v.is<const char*>() && v.get<const char*>() != nullptr) {
    return std::string_view(v.get<const char*>());
  }
  return std::nullopt;
}

std::string ValueText(const Value& v) {
  if (auto t = TextOf(v)) return std::string(*t);
  if (v.is<bool>()) return v.get<bool>() ? "true" : "false";
  if (v.is<std::int64_t>()) return std::to_string(v.get<std::int64_t>());
  if (v.is<std::uint64_t>()) return std::to_string(v.get<std::uint64_t>());
  if (v.is<double>()) return ShortestFloat(v.get<double>());
  if (v.is<ValuesBox>()) {
    std::string out = "[";
    bool first = true;
    for (const Value& e : v.get<Values>()) {
      if (!first) out += ' ';
      out += ValueText(e);
      first = false;
    }
    return out + "]";
  }
  if (v.is<DictionaryBox>()) {
    const auto& d = v.get<Dictionary>();
    // Dictionary is an unordered map; sorting pointers to its keys gives a repeatable order
    // without copying them. A dictionary with b as 2 and a as the list 1, x becomes map[a:[1 x]
    // b:2].
    std::vector<const std::string*> keys;
    keys.reserve(d.size());
    for (const auto& kv : d)
      keys.push_back(&kv.first);
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    std::string out = "map[";
    bool first = true;
    for (const std::string* k : keys) {
      if (!first) out += ' ';
      out += *k;
      out += ':';
      out += ValueText(d.at(*k));
      first = false;
    }
    return out + "]";
  }
  return "<nil>";  // null, and a null C string
}

std::string FieldText(const Value& v) {
  if (v.is<double>()) {
    double d = v.get<double>();
    // Only a number at the top level takes this form: 1.5 becomes 1.500000, but a list holding it
    // goes through ValueText and gives [1.5].
    return std::isfinite(d) ? fmt::format("{:f}", d) : NonFinite(d);
  }
  return ValueText(v);
}

}  // namespace glimpsor::stats::tracer
