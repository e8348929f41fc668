// Small pieces of the DevTools protocol the driver's sources share.
//
// Private to the browser module (src/browser/internal).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/browser/result.hpp"

namespace glimpsor::browser {

// A JavaScript string literal holding `s` (JSON strings are valid JavaScript literals).
std::string JsString(const std::string& s);
// The message of an evaluation's exception details: the first line of its description (the rest
// is the stack).
std::string ExceptionText(const nlohmann::json& details);
// The first failure among the answers of a batch, or success.
Status FirstFailure(const std::vector<Result<nlohmann::json>>& answers);
// Appends the bytes the base64 text `b64` encodes to `out`, decoding in place at its end; false
// when `b64` is not valid base64 (what was decoded before the fault stays appended).
bool AppendBase64(std::string& out, const std::string& b64);

}  // namespace glimpsor::browser
