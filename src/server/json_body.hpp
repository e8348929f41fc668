// A request body read as one JSON object, as the capture requests sent with POST are: strict
// JSON (no comments, no trailing commas), an object at the top, no object anywhere in it naming a
// member twice (a program that writes a member twice means one of them, and which one would be a
// guess), at most kMaxJsonDepth levels deep.
//
// Errors quote no part of the body but member names: a body may hold secrets, and a parser's
// message repeats what it read last.
#pragma once

#include <source_location>
#include <string_view>

#include "lib/core/json.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::server {

inline constexpr int kMaxJsonDepth = 32;

// The object, or InvalidParameter naming `where`: "invalid JSON body: syntax error at byte <n>",
// "invalid JSON body: a number out of range" (1e999), "invalid JSON body: nested deeper than 32
// levels", "invalid JSON body: not an object",
// "duplicate member: <name>" (the names of the objects around it first, joined by ".").
errors::Result<core::Json> ReadJsonObject(
    std::string_view text, std::source_location where = std::source_location::current());

// What the log shows of such a body: the name of each of its members with the size of its value
// ("<n> bytes": of a string value, its text; of any other, its JSON text), never a value; a body
// that is not a JSON object shows its size alone.
core::Json LoggedJsonBody(std::string_view text);

// Whether a Content-Type header value declares JSON: "application/json", in any letter case, with
// or without parameters.
bool DeclaresJson(std::string_view content_type);

}  // namespace glimpsor::server
