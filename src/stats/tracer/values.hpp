// Helpers for OpenTracing values: making them own their text, and their text forms.
#pragma once

#include <opentracing/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace glimpsor::stats::tracer {

// A copy of `v` that owns all its text: string views and C strings (also inside lists and
// dictionaries) become std::string, so the value stays valid after the caller's buffers are gone.
// A null C string becomes nullptr.
opentracing::Value OwnValue(const opentracing::Value& v);

// The text of a text value (string, string view, C string); nullopt for any other kind.
std::optional<std::string_view> TextOf(const opentracing::Value& v);

// The value's natural text form: text as it is, true/false, integers in decimal, floating point
// in the shortest form that reads back the same (exponent form below 1e-4 and from 1e21 on),
// "<nil>" for null, lists as "[a b]", dictionaries as "map[k:v ...]" with sorted keys.
std::string ValueText(const opentracing::Value& v);

// The text of one log field: text as it is, true/false, integers in decimal, floating point with
// six digits after the point, anything else as ValueText.
std::string FieldText(const opentracing::Value& v);

}  // namespace glimpsor::stats::tracer
