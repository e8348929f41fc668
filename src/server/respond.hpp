// Error answers: the one way a handler answers a failure.
//
// RespondError writes the JSON error document (the error without its cause, which stays in the
// log), logs it at ERROR with the request and counts it under the request's endpoint; the
// maintenance refusal alone is neither logged nor counted. Handlers call it and return.
#pragma once

#include "src/errors/error.hpp"
#include "src/server/http.hpp"
#include "src/server/service.hpp"

namespace glimpsor::server {

// What a request gets in maintenance mode (the refusal's message and the answer's "status").
inline constexpr const char* kMaintenanceText =
    "The service is currently undergoing maintenance, please try back later";

// Writes the JSON error response for `err`: its code's status, Content-Type "application/json",
// the error's record (a failure that is not an error record becomes a Server error around it),
// never its cause.
void RespondError(Service& svc, const errors::Err& err, ResponseWriter& w, const Request& r);

// How a refusal is logged: a request refused before its endpoint runs (no valid token, a host the
// service does not answer for, too many failed attempts) was never read, so its body has no place
// in the log; a refusal that repeats may be answered without a line of its own.
enum class RefusalLine {
  Logged,  // at ERROR with the request, without its body
  Quiet,   // counted, not logged
};

// RespondError's answer to a request refused before its endpoint runs, logged as `line` says.
void RespondRefusal(Service& svc, const errors::Err& err, ResponseWriter& w, const Request& r,
                    RefusalLine line = RefusalLine::Logged);

// Counts `e` under the request's endpoint (the first path segment, or the one after "v2"/"v3"),
// and marks the request's span, if any, as failed with the error's status.
void RecordErrorStats(Service& svc, const errors::Error& e, const Request& r);

// The answer to a request whose body is over the transport's limit: RespondError with 413
// PayloadTooLarge. The transport hands it the request without its body, instead of routing it.
void RefuseBody(Service& svc, ResponseWriter& w, const Request& r);

}  // namespace glimpsor::server
