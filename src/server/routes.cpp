// The route table, the router built from it, and the endpoints too small for a file of their own.
#include "src/server/routes.hpp"

#include "src/server/devices.hpp"
#include "src/server/middleware.hpp"
#include "src/server/respond.hpp"
#include "src/server/transport.hpp"

namespace glimpsor::server {
namespace {

std::string RouteKey(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

// The endpoint as a handler for `svc`.
Handler Bind(Service& svc, Endpoint endpoint) {
  // The handler keeps a pointer to `svc` and its own copy of `endpoint`, so `svc` has to outlive
  // it.
  return
      [s = &svc, endpoint](ResponseWriter& w, Request r) { return endpoint(*s, w, std::move(r)); };
}

}  // namespace

// Every route the service answers; any other request is "resource not found on server". OPTIONS
// needs no row: the header handler in front of every chain, NotFound's included, answers it.
const std::vector<Route>& Routes() {
  // A row that leaves out access, reach or body gets Open, Named and Small from Route's defaults,
  // so a new endpoint asks for no token unless its row says so.
  static const std::vector<Route> kRoutes = {
      {"GET", {"/"}, "image", &GetImage, Access::Signed},
      {"GET", {"/favicon.ico"}, "image", &GetIcon},
      {"GET",
       {"/health", "/health/", "/health-check", "/health-check/"},
       "health",
       &GetHealthCheck,
       Access::Open,
       Reach::Address},
      {"GET", {"/stats", "/stats/"}, "stats", &GetStats},
      {"GET", {"/metrics"}, "metrics", &GetMetrics},
      {"GET", {"/ready", "/ready/"}, "health", &GetReady, Access::Open, Reach::Address},
      {"GET", {"/openapi.json"}, "api", &GetApiDocument},
      {"GET", {"/ui", "/ui/"}, "ui", &GetPlayground},
      {"GET", {"/admission"}, "admission", &GetAdmission, Access::Signed},
      {"POST", {"/sign"}, "sign", &PostSign, Access::Token},
      {"POST", {"/"}, "image", &PostImage, Access::Token, Reach::Named, Body::Capture},
      {"GET", {"/devices", "/devices/"}, "devices", &GetDevices},
  };
  return kRoutes;
}

std::size_t BodyLimit(const config::Settings& settings, std::string_view method,
                      std::string_view path) {
  for (const Route& route : Routes()) {
    // Method and path must both match: "POST /" gets the setting, while "GET /" falls through to
    // kBodyLimit.
    if (route.body != Body::Capture || route.method != method) continue;
    for (std::string_view p : route.paths) {
      if (p == path)
        return static_cast<std::size_t>(static_cast<std::int64_t>(settings.max_request_body));
    }
  }
  return kBodyLimit;
}

Router::Router(Service& svc) {
  for (const Route& route : Routes()) {
    Handler h = Chain(svc, std::string(route.operation), std::string(route.method),
                      Bind(svc, route.endpoint), route.access, route.reach, route.body);
    // The paths of a row get copies of one chain, as "/health" and "/health/" do. emplace keeps
    // the first entry, so a later row repeating a method and path would have no effect.
    for (std::string_view path : route.paths)
      chains_.emplace(RouteKey(route.method, path), h);
  }
  not_found_ = HeaderHandler(svc, Bind(svc, &NotFound));
}

// Looks up method and path together, so a known path under another method, such as "PUT /stats",
// ends in `not_found_` as well.
const Handler& Router::Find(const std::string& method, const std::string& path) const {
  auto it = chains_.find(RouteKey(method, path));
  return it != chains_.end() ? it->second : not_found_;
}

asio::awaitable<void> Router::Handle(ResponseWriter& w, Request r) const {
  // Looked up before `r` is moved away. The reference stays valid while the handler is suspended,
  // because `chains_` does not change after construction.
  const Handler& h = Find(r.Method(), r.Path());
  co_await h(w, std::move(r));
}

asio::awaitable<void> GetDevices(Service&, ResponseWriter& w, Request) {
  // The first request builds the text and later ones write the same string.
  static const std::string kDocument = core::Dump(DevicesDocument()) + "\n";
  w.WriteHeader(200);
  w.Write(kDocument);
  co_return;
}

// Answers with an empty body. Without its row, a browser's icon request would reach NotFound and
// be logged and counted as an error.
asio::awaitable<void> GetIcon(Service&, ResponseWriter& w, Request) {
  w.WriteHeader(200);
  co_return;
}

asio::awaitable<void> NotFound(Service& svc, ResponseWriter& w, Request r) {
  RespondError(svc, errors::Share(errors::New(errors::ErrNotFound, "resource not found on server")),
               w, r);
  co_return;
}

}  // namespace glimpsor::server
