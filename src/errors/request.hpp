// Typed keys for request-scoped values in a request's core::Context.
#pragma once

#include <string>
#include <utility>

#include "lib/core/context.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::request {

// A value is found only under a key of this type with the same number: a plain integer 2 is a
// different key from CtxKeyTraceID.
enum ContextKey : int {
  CtxKeyError = 1,        // reserved
  CtxKeyTraceID = 2,      // the request's trace id (std::string)
  CtxKeyRequestBody = 8,  // the request body (std::shared_ptr<const std::string>, may be null)
  // The access token the request presented, by its identifier (std::string, "token:" and 16 hex
  // digits): set only on a route that asks for a token, once the token was accepted. Never the
  // token itself.
  CtxKeyToken = 16,
};

// The trace id stored under CtxKeyTraceID. An empty text counts as found. When the key is missing
// or holds something other than text: the Context error "unable to extract trace ID from context".
errors::Result<std::string> ContextTraceID(const core::Context& ctx);
// The same text without a copy: null when the key is missing or holds something other than text.
const std::string* FindTraceID(const core::Context& ctx);

// The identifier of the accepted access token stored under CtxKeyToken. When the key is missing
// (no token was asked for) or holds something other than text: the Context error "unable to
// extract access token from context".
errors::Result<std::string> ContextToken(const core::Context& ctx);

// A new trace id: a random version 4 UUID in its 36-character lower-case form; empty text if the
// system's random source fails.
std::string NewTraceID();

}  // namespace glimpsor::request
