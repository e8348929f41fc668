// The router, the chain builder, the small endpoints and the JSON error responder.
#include <opentracing/ext/tags.h>

#include <cctype>
#include <string>
#include <vector>

#include "src/errors/request.hpp"
#include "src/server/server.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::server {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

asio::awaitable<void> Options(ResponseWriter& w, Request) {
  w.Header().Del("Content-Type");
  w.WriteHeader(200);
  co_return;
}

asio::awaitable<void> Respond(Server* s, errors::Err err, ResponseWriter& w, Request r) {
  s->RespondError(err, w, r);
  co_return;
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

Handler Server::MakeHandler(std::string service, std::string method, Handler endpoint) {
  std::string m = Lower(std::move(method));
  Handler h = ContextHandler(std::move(endpoint));
  if (auto tel = Tel()) {
    if (tel->Stats()) h = StatsHandler(std::move(h), service, m);
    if (tel->Tracer()) h = TraceHandler(std::move(h), service, m);
  }
  if (Log()) h = LogHandler(std::move(h));
  return HeaderHandler(std::move(h));
}

asio::awaitable<void> Server::Mux(ResponseWriter& w, Request r) {
  const std::string method = r.Method();
  const std::string& path = r.Path();
  Handler h;
  if (method == "GET") {
    if (path == "/") {
      h = MakeHandler("image", method,
                      [this](ResponseWriter& w, Request r) { return GetImage(w, std::move(r)); });
    } else if (path == "/favicon.ico") {
      h = MakeHandler("image", method,
                      [this](ResponseWriter& w, Request r) { return GetIcon(w, std::move(r)); });
    } else if (path.starts_with("/stats") || path.starts_with("/health")) {
      co_await HealthHandler(w, std::move(r));
      co_return;
    }
  } else if (method == "OPTIONS") {
    h = MakeHandler("glimpsor", method, Options);
  }
  if (!h) {
    co_await NotFoundHandler(w, std::move(r));
    co_return;
  }
  co_await h(w, std::move(r));
}

asio::awaitable<void> Server::NotFoundHandler(ResponseWriter& w, Request r) {
  errors::Err err = errors::Share(errors::New(errors::ErrNotFound, "resource not found on server"));
  Handler h = HeaderHandler(
      [this, err](ResponseWriter& w, Request r) { return Respond(this, err, w, std::move(r)); });
  co_await h(w, std::move(r));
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
  if (e.code.name == errors::ErrMaintenance.name) {
    w.WriteHeader(e.code.status);
    std::string body = core::Dump(core::OrderedJson{
        {"status", "The service is currently undergoing maintenance, please try back later"}});
    w.Write(body + "\n");
    return;
  }
  std::string body;
  if (const std::any* v = r.Ctx().Value(request::CtxKeyRequestBody)) {
    if (const auto* s = std::any_cast<std::string>(v)) body = *s;
  }
  if (log) {
    log->Write(
        r.Ctx(), logger::LvlError, errors::Share(e),
        core::Json{
            {"kind", r.Method()}, {"uri", r.Path()}, {"remote", r.RemoteAddr()}, {"request", body}},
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
