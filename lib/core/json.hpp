// Compact JSON text as the service writes it everywhere: no blanks, dictionaries (nlohmann::json)
// with their keys in ascending byte order, records (nlohmann::ordered_json) in member order, and
// "<", ">", "&" (plus U+2028 and U+2029) escaped so the text is safe to embed in HTML. Invalid
// UTF-8 in strings is replaced by U+FFFD rather than failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core {

using Json = nlohmann::json;                 // dictionary: keys sorted
using OrderedJson = nlohmann::ordered_json;  // record: members in insertion order

std::string Dump(const Json& v);
std::string Dump(const OrderedJson& v);

// Append the text Dump gives for `v` to `out`, so that a line that holds a document is written
// into one buffer.
void AppendJson(std::string& out, const Json& v);
void AppendJson(std::string& out, const OrderedJson& v);
// Appends `s` as Dump writes a string: quoted, escaped, invalid UTF-8 replaced.
void AppendJsonString(std::string& out, std::string_view s);

// Escapes "<", ">", "&", U+2028 and U+2029 in already-encoded JSON text. Those characters can only
// occur inside strings, so the result is the same JSON value.
std::string EscapeHTML(std::string_view json_text);

// Whether a JSON number can encode this value (finite).
bool Encodable(const Json& v);

}  // namespace core
