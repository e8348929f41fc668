/*
 * Turns a failure into an HTTP answer, a log line and the counters that go with it. RespondError
 * and RespondRefusal differ just in how much of the request reaches the log. Both go through
 * Respond, which settles on one error record and, except in maintenance, logs it with its cause,
 * counts it through RecordErrorStats and writes it without the cause. RefuseBody builds its own
 * error and takes the same path.
 */
#include "src/server/respond.hpp"

#include <opentracing/ext/tags.h>

#include <any>
#include <string>
#include <vector>

#include "lib/core/json.hpp"
#include "src/errors/request.hpp"
#include "src/server/routes.hpp"
#include "src/server/transport.hpp"
#include "src/stats/tracer/tracer.hpp"

namespace glimpsor::server {
namespace {

// The endpoint an error is counted under: the first path segment, or the one after a leading
// "v2"/"v3" version segment ("/v2/graph" -> "graph", "/stats" -> "stats", "/" -> "").
std::string ErrorEndpoint(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    // On the last piece `slash` is npos, so the count is huge and substr clips it to the end of
    // the path. "/v2/graph" gives "", "v2" and "graph".
    pieces.push_back(path.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  std::size_t i = pieces.size() >= 2 && path.starts_with("/") ? 1 : 0;
  // A path that ends at the version, such as "/v2", has no later piece and counts as "v2" itself.
  if ((pieces[i] == "v2" || pieces[i] == "v3") && i + 1 < pieces.size()) return pieces[i + 1];
  return pieces[i];
}

// What the log line of an error answer holds of the request.
enum class Line { WithBody, WithoutBody, None };

void Respond(Service& svc, const errors::Err& err, ResponseWriter& w, const Request& r, Line line) {
  w.Header().Set("Content-Type", "application/json");
  errors::Error e;
  if (const errors::Error* rec = errors::AsError(err)) {
    e = *rec;
  } else {
    e = errors::Wrap(err, errors::ErrServer, err ? err->Text() : "unknown error");
  }
  const auto& log = svc.Log();
  if (e.code == errors::ErrMaintenance) {
    w.WriteHeader(e.code.status);
    std::string body = core::Dump(core::OrderedJson{{"status", kMaintenanceText}});
    w.Write(body + "\n");
    return;
  }
  if (log && line != Line::None) {
    core::Json data{{"kind", r.Method()}, {"uri", r.Path()}, {"remote", r.RemoteAddr()}};
    if (line == Line::WithBody) {
      static const std::string kNoBody;
      const std::string* body = &kNoBody;
      if (const std::any* v = r.Ctx().Value(request::CtxKeyRequestBody)) {
        // The pointer form of any_cast yields null for another type instead of throwing, so a
        // context value of the wrong kind is logged as an empty body.
        const auto* shared = std::any_cast<std::shared_ptr<const std::string>>(v);
        if (shared && *shared) body = shared->get();
      }
      data["request"] = *body;
    }
    // Must run before `e.err` is cleared below, or the log would lose the cause. `e` is a copy, so
    // clearing it leaves the caller's error as it was.
    log->Write(r.Ctx(), logger::LvlError, errors::Share(e), std::move(data), e.msg);
  }
  RecordErrorStats(svc, e, r);
  // The cause stays in the log; the client sees only the error itself.
  e.err = nullptr;
  w.WriteHeader(e.code.status);
  std::string text = e.Text();
  // The status is already written, so an empty text leaves the client a status without a body.
  if (text.empty()) {
    if (log) {
      log->Write(r.Ctx(), logger::LvlError, errors::Plain("json: unable to encode error"), {},
                 "unable to encode error into JSON");
    }
    return;
  }
  w.Write(text + "\n");
}

}  // namespace

void RespondError(Service& svc, const errors::Err& err, ResponseWriter& w, const Request& r) {
  Respond(svc, err, w, r, Line::WithBody);
}

void RespondRefusal(Service& svc, const errors::Err& err, ResponseWriter& w, const Request& r,
                    RefusalLine line) {
  Respond(svc, err, w, r, line == RefusalLine::Logged ? Line::WithoutBody : Line::None);
}

void RecordErrorStats(Service& svc, const errors::Error& e, const Request& r) {
  auto tel = svc.Tel();
  if (auto rec = tel->Stats()) {
    std::string endpoint = svc.ErrorEndpoints().Bound(ErrorEndpoint(r.Path()));
    // A 404 on "/v2/graph" records the value 404 under "error" and adds one to the "404" metric,
    // both for the name Bound returns for "graph".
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

// Takes the limit from the same BodyLimit the transport's hook calls, so the message states the
// limit that was applied.
void RefuseBody(Service& svc, ResponseWriter& w, const Request& r) {
  RespondError(svc,
               errors::Share(errors::New(
                   errors::ErrPayloadTooLarge,
                   "request body too large: the limit is " +
                       std::to_string(BodyLimit(svc.Settings(), r.Method(), r.Path())) + " bytes")),
               w, r);
}

}  // namespace glimpsor::server
