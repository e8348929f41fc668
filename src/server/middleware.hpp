// The middleware: small handlers that each do one job around the handler they wrap.
//
// Every route's endpoint runs inside one chain, built once per route when the server starts to
// serve (routes.hpp) by Chain. Outermost first:
//   header   CORS and service headers; with GLIMPSOR_SERVER_HOSTS set, refuses a request whose
//            Host names none of them with 421 Misdirected (hosts.hpp), on every route but those
//            reached by address (Reach::Address: the health checks); answers OPTIONS itself (200,
//            CORS headers only) and, in maintenance mode, refuses every other request with 503;
//            picks the request's trace id.
//   log      "request received" (DEBUG, with the query without credentials and the body, or for
//            a capture body its members' names and sizes) and "request processed" (INFO, with the
//            latency); puts the body in the context (not a capture body).
//   trace    a span per request, child of the span in the context or of the B3 headers (which it
//            normalises); left out without a tracer.
//   stats    the "requests" counter and the "latency" histogram of the route; left out without a
//            metrics recorder.
//   token    on a route that asks for one, with access tokens set (access_tokens.hpp): a request
//            that presents none of them gets 401 Unauthorized; an accepted token's identifier goes
//            into the context (request::CtxKeyToken). A client past its failed attempts
//            (failed_attempts.hpp) gets 429 TooManyRequests with Retry-After, its token unchecked;
//            only the first such refusal of its second is logged, the others are counted. Neither
//            refusal logs the request's body. Left out everywhere else. On a route that takes
//            signed links, with signing keys set (signing.hpp), a request with a signature is
//            checked as a signed link instead (its refusals are 400 or 401, and one whose
//            signature does not match counts as a failed attempt), and the key's id ("key:<id>")
//            goes into the context in place of a token's.
//   context  the request's time limit (GLIMPSOR_SERVER_TIMEOUT) and its client address (the
//            X-Forwarded-For header, else the peer).
// A wrapper that adds a context value hands its inner handler a copy of the request with the
// extended context. Each handler reads the service's telemetry when it runs, so a server that has
// stopped (and dropped its telemetry) records nothing more.
#pragma once

#include <opentracing/span.h>

#include <memory>
#include <string>

#include "lib/core/json.hpp"
#include "src/server/http.hpp"
#include "src/server/service.hpp"

namespace glimpsor::server {

// Whether a route asks for an access token.
enum class Access {
  Open,    // every request reaches the endpoint
  Token,   // with access tokens set, only a request that presents one of them does
  Signed,  // as Token, and with signing keys set, a request that is a valid signed link does
};

// How a route is reached: whether the request's Host must be one the service answers for.
enum class Reach {
  Named,    // with GLIMPSOR_SERVER_HOSTS set, only by a listed name
  Address,  // by any name or address (health checks reach a replica by its address)
};

// What a route takes in a request body.
enum class Body {
  Small,    // at most kBodyLimit (transport.hpp); logged as it is
  Capture,  // a JSON capture request, at most GLIMPSOR_MAX_REQUEST_BODY; it may hold secrets, so
            // the log shows its members' names and sizes only (json_body.hpp), and no error line
            // repeats it
};

// The whole chain around `endpoint` for a route named `operation` (the name of its metrics and
// spans) answering `method`: context, token (for Access::Token and Access::Signed, with tokens or
// signing keys set), stats and trace
// (when the telemetry has them), log (with a logger) and header (checking the Host for
// Reach::Named).
Handler Chain(Service& svc, const std::string& operation, const std::string& method,
              Handler endpoint, Access access = Access::Open, Reach reach = Reach::Named,
              Body body = Body::Small);

// The single handlers, each wrapping `inner`; `method` is lower-case ("get").
Handler HeaderHandler(Service& svc, Handler inner, Reach reach = Reach::Named);
Handler LogHandler(Service& svc, Handler inner, Body body = Body::Small);
Handler TraceHandler(Service& svc, Handler inner, std::string operation, std::string method);
Handler StatsHandler(Service& svc, Handler inner, std::string operation, std::string method);
Handler ContextHandler(Service& svc, Handler inner);
// Without access tokens set, `inner` itself.
Handler TokenHandler(Service& svc, Handler inner);
// Without signing keys set, TokenHandler.
Handler SignedHandler(Service& svc, Handler inner);

// What a request gives to be checked against the access tokens: the credential of its
// "Authorization" header when that uses the Bearer scheme (in any letter case), else its first
// "token" query parameter; empty when it gives neither.
std::string PresentedToken(const Request& r);

// Starts a request span named `operation`, child of `parent` when given; nullptr without a
// tracer.
std::shared_ptr<opentracing::Span> SetupSpan(Service& svc, const opentracing::SpanContext* parent,
                                             const std::string& method,
                                             const std::string& operation, const std::string& path);

// A request's query as it is logged: every value without the credentials of an address it may
// hold, and the values of a "token" or "signature" parameter (in any letter case) as "redacted".
core::Json LoggedQuery(const Query& q);

}  // namespace glimpsor::server
