// The endpoints: free functions that answer one request each, reaching the service only through
// the `Service` they are given. The route table (routes.cpp) names them; each runs inside its
// route's middleware chain (middleware.hpp), on an I/O thread, as a coroutine that must never
// block that thread. A failure is answered with RespondError (respond.hpp).
#pragma once

#include "src/server/http.hpp"
#include "src/server/service.hpp"

namespace glimpsor::server {

// The signature every endpoint has.
using Endpoint = asio::awaitable<void> (*)(Service& svc, ResponseWriter& w, Request r);

// GET /?url=<page>: validates the target, answers from the image cache when it holds the picture,
// else shares the identical capture in flight or queues one on the pool, and answers the image or
// the capture's error (image.cpp). Waits without blocking an I/O thread for the first of the
// capture's outcome or the end of the request.
asio::awaitable<void> GetImage(Service& svc, ResponseWriter& w, Request r);
// GET /favicon.ico: 200 without a body.
asio::awaitable<void> GetIcon(Service& svc, ResponseWriter& w, Request r);
// GET /health: the service's name, commit and build time, "health":200 (health.cpp).
asio::awaitable<void> GetHealthCheck(Service& svc, ResponseWriter& w, Request r);
// GET /ready: 200 {"ready":true,"workers":L,"busy":B,"queued":Q,"clients":C} while a capture can
// be taken (a live worker, room under the queue's limit, not draining); else 503 with
// "ready":false. C counts the clients with jobs waiting.
asio::awaitable<void> GetReady(Service& svc, ResponseWriter& w, Request r);
// GET /stats[?all]: records the process figures and answers the metrics document of the registry
// that resets on every read (the cumulative one with "all") (health.cpp).
asio::awaitable<void> GetStats(Service& svc, ResponseWriter& w, Request r);
// GET /metrics: the cumulative registry in the Prometheus text format; reads reset nothing
// (metrics.cpp).
asio::awaitable<void> GetMetrics(Service& svc, ResponseWriter& w, Request r);
// GET /openapi.json: the API in OpenAPI 3.1 (openapi.cpp).
asio::awaitable<void> GetApiDocument(Service& svc, ResponseWriter& w, Request r);
// GET /ui: a page with a form for the image endpoint and its options that shows the image or the
// error beside the form (ui.cpp).
asio::awaitable<void> GetPlayground(Service& svc, ResponseWriter& w, Request r);
// GET /admission?<the query of GET />: asks whether a GET / with the same query and headers is let
// in (the image route's access token), without capturing anything, for a proxy that keeps pictures:
// 200 when it is, with X-Shared-Cache-Key, when the answer to it may be kept for every client let
// in (the image cache is on and shared, the query is a valid capture request, and it does not come
// from one of the service's own browsers), set to a digest of its canonical key; otherwise the
// refusal of the access token GET / would get. Never kept itself (no-store).
asio::awaitable<void> GetAdmission(Service& svc, ResponseWriter& w, Request r);
// POST /sign?url=<page>[&<option>=<value>…][&key=<id>][&expires_in=<seconds>], or the same as a
// JSON body (Content-Type application/json, POST /'s form, members a query can carry only): a
// signed link of the capture request, {"link": "<path and query>", "expires": <Unix seconds>}
// (sign_link.cpp).
asio::awaitable<void> PostSign(Service& svc, ResponseWriter& w, Request r);
// POST / with a JSON capture request (Content-Type application/json; options.hpp): read and
// checked whole before anything is queued, then answered as GetImage answers its query, through
// the same cache and captures in flight (image.cpp).
asio::awaitable<void> PostImage(Service& svc, ResponseWriter& w, Request r);
// GET /devices: the devices a capture request may name, as JSON (devices.hpp).
asio::awaitable<void> GetDevices(Service& svc, ResponseWriter& w, Request r);
// Any request no route answers: 404 "resource not found on server".
asio::awaitable<void> NotFound(Service& svc, ResponseWriter& w, Request r);

}  // namespace glimpsor::server
