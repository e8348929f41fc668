// The router, the chain builder, the small endpoints and the JSON error responder.
#include <opentracing/ext/tags.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/text.hpp"

#include "src/errors/request.hpp"
#include "src/server/server.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::server {
namespace {

// A route that matches every path of its method.
constexpr std::string_view kAnyPath = "*";

// One row of the route table: a method, the paths it answers, the operation that names the
// metrics and spans of its requests, and the endpoint.
struct Route {
  std::string_view method;
  std::vector<std::string_view> paths;
  std::string_view operation;
  asio::awaitable<void> (Server::*endpoint)(ResponseWriter&, Request);
};

// Every route the service answers; any other request is "resource not found on server".
const std::vector<Route>& Routes() {
  static const std::vector<Route> kRoutes = {
      {"GET", {"/"}, "image", &Server::GetImage},
      {"GET", {"/favicon.ico"}, "image", &Server::GetIcon},
      {"GET",
       {"/health", "/health/", "/health-check", "/health-check/"},
       "health",
       &Server::GetHealthCheck},
      {"GET", {"/stats", "/stats/"}, "stats", &Server::GetStats},
      {"GET", {"/metrics"}, "metrics", &Server::GetMetrics},
      {"GET", {"/ready", "/ready/"}, "health", &Server::GetReady},
      {"OPTIONS", {kAnyPath}, "glimpsor", &Server::Options},
  };
  return kRoutes;
}

std::string RouteKey(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

// The endpoint an error is counted under: the first path segment, or the one after a leading
// "v2"/"v3" version segment ("/v2/graph" -> "graph", "/stats" -> "stats", "/" -> "").
std::string ErrorEndpoint(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    pieces.push_back(path.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  std::size_t i = pieces.size() >= 2 && path.starts_with("/") ? 1 : 0;
  if ((pieces[i] == "v2" || pieces[i] == "v3") && i + 1 < pieces.size()) return pieces[i + 1];
  return pieces[i];
}

}  // namespace

Handler Server::MakeHandler(const std::string& service, const std::string& method,
                            Handler endpoint) {
  std::string m = core::Lower(method);
  Handler h = ContextHandler(std::move(endpoint));
  if (auto tel = Tel()) {
    if (tel->Stats()) h = StatsHandler(std::move(h), service, m);
    if (tel->Tracer()) h = TraceHandler(std::move(h), service, m);
  }
  if (Log()) h = LogHandler(std::move(h));
  return HeaderHandler(std::move(h));
}

// The chains are built once, on the first request: the logger and telemetry they depend on are
// fixed by then (the assembly hands them over before anything is served).
const Server::RouteMap& Server::Router() {
  std::call_once(routes_once_, [this] {
    for (const Route& route : Routes()) {
      Handler h = MakeHandler(std::string(route.operation), std::string(route.method),
                              [this, ep = route.endpoint](ResponseWriter& w, Request r) {
                                return (this->*ep)(w, std::move(r));
                              });
      for (std::string_view path : route.paths)
        routes_.emplace(RouteKey(route.method, path), h);
    }
    not_found_ = HeaderHandler([this](ResponseWriter& w, Request r) -> asio::awaitable<void> {
      RespondError(errors::Share(errors::New(errors::ErrNotFound, "resource not found on server")),
                   w, r);
      co_return;
    });
  });
  return routes_;
}

asio::awaitable<void> Server::Mux(ResponseWriter& w, Request r) {
  const RouteMap& routes = Router();
  auto it = routes.find(RouteKey(r.Method(), r.Path()));
  if (it == routes.end()) it = routes.find(RouteKey(r.Method(), kAnyPath));
  const Handler& h = it != routes.end() ? it->second : not_found_;
  co_await h(w, std::move(r));
}

asio::awaitable<void> Server::Options(ResponseWriter& w, Request) {
  w.Header().Del("Content-Type");
  w.WriteHeader(200);
  co_return;
}

asio::awaitable<void> Server::NotFoundHandler(ResponseWriter& w, Request r) {
  Router();
  co_await not_found_(w, std::move(r));
}

asio::awaitable<void> Server::GetIcon(ResponseWriter& w, Request) {
  w.WriteHeader(200);
  co_return;
}

void Server::RespondError(const errors::Err& err, ResponseWriter& w, const Request& r) {
  w.Header().Set("Content-Type", "application/json");
  errors::Error e;
  if (const errors::Error* rec = errors::AsError(err)) {
    e = *rec;
  } else {
    e = errors::Wrap(err, errors::ErrServer, err ? err->Text() : "unknown error");
  }
  auto log = Log();
  if (e.code == errors::ErrMaintenance) {
    w.WriteHeader(e.code.status);
    std::string body = core::Dump(core::OrderedJson{{"status", kMaintenanceText}});
    w.Write(body + "\n");
    return;
  }
  static const std::string kNoBody;
  const std::string* body = &kNoBody;
  if (const std::any* v = r.Ctx().Value(request::CtxKeyRequestBody)) {
    const auto* shared = std::any_cast<std::shared_ptr<const std::string>>(v);
    if (shared && *shared) body = shared->get();
  }
  if (log) {
    log->Write(r.Ctx(), logger::LvlError, errors::Share(e),
               core::Json{{"kind", r.Method()},
                          {"uri", r.Path()},
                          {"remote", r.RemoteAddr()},
                          {"request", *body}},
               e.msg);
  }
  recordErrorStats(e, r);
  // The cause stays in the log; the client sees only the error itself.
  e.err = nullptr;
  w.WriteHeader(e.code.status);
  std::string text = e.Text();
  if (text.empty()) {
    if (log) {
      log->Write(r.Ctx(), logger::LvlError, errors::Plain("json: unable to encode error"), {},
                 "unable to encode error into JSON");
    }
    return;
  }
  w.Write(text + "\n");
}

void Server::recordErrorStats(const errors::Error& e, const Request& r) {
  auto tel = Tel();
  if (!tel) return;
  if (auto rec = tel->Stats()) {
    std::string endpoint = error_endpoints_.Bound(ErrorEndpoint(r.Path()));
    rec->RecordValue(tel->Metric("status_code", "error", endpoint), e.code.status);
    rec->Increment(tel->Metric("status_code", std::to_string(e.code.status), endpoint));
  }
  if (tel->Tracer()) {
    if (auto span = stats::tracer::SpanFromContext(r.Ctx())) {
      span->SetTag(opentracing::ext::http_status_code, static_cast<std::uint16_t>(e.code.status));
      span->SetTag(opentracing::ext::error, true);
    }
  }
}

}  // namespace glimpsor::server
