// Health and statistics endpoints.
#include <cctype>
#include <string>

#include "src/config/config.hpp"
#include "src/server/server.hpp"
#include "src/stats/process.hpp"

namespace glimpsor::server {
namespace {

asio::awaitable<void> Respond(Server* s, errors::Err err, ResponseWriter& w, Request r) {
  s->RespondError(err, w, r);
  co_return;
}

}  // namespace

asio::awaitable<void> Server::HealthHandler(ResponseWriter& w, Request r) {
  const std::string& path = r.Path();
  Handler h;
  if (r.Method() == "GET") {
    if (path == "/health-check" || path == "/health-check/" || path == "/health" ||
        path == "/health/") {
      h = MakeHandler("health", r.Method(), [this](ResponseWriter& w, Request r) {
        return GetHealthCheck(w, std::move(r));
      });
    } else if (path == "/stats" || path == "/stats/") {
      h = MakeHandler("stats", r.Method(),
                      [this](ResponseWriter& w, Request r) { return GetStats(w, std::move(r)); });
    }
  }
  if (!h) {
    co_await NotFoundHandler(w, std::move(r));
    co_return;
  }
  co_await h(w, std::move(r));
}

asio::awaitable<void> Server::GetHealthCheck(ResponseWriter& w, Request) {
  core::OrderedJson doc = core::OrderedJson::object();
  doc["service"] = "glimpsor";
  if (std::string c = config::ServiceCommitID(); !c.empty()) doc["commit_id"] = c;
  if (std::string b = config::ServiceBuildTime(); !b.empty()) doc["build_time"] = b;
  doc["health"] = 200u;
  w.WriteHeader(200);
  w.Write(core::Dump(doc) + "\n");
  co_return;
}

asio::awaitable<void> Server::GetStats(ResponseWriter& w, Request r) {
  auto tel = Tel();
  std::shared_ptr<stats::Recorder> rec = tel ? tel->Stats() : nullptr;
  if (!rec) {
    co_await Respond(
        this, errors::Share(errors::New(errors::ErrStats, "stats not implemented for this server")),
        w, std::move(r));
    co_return;
  }
  bool all = false;
  Query q = r.QueryParams();
  if (auto it = q.find("all"); it != q.end()) {
    std::string v = it->second.empty() ? std::string() : it->second.front();
    for (auto& c : v)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    all = v != "false";
  }
  stats::ProcessFigures f = stats::ReadProcessFigures();
  rec->Set(tel->Metric("alloc", "server", "stats"), f.alloc);
  rec->Set(tel->Metric("total_alloc", "server", "stats"), f.total_alloc);
  rec->Set(tel->Metric(stats::kThreadsMetric, "server", "stats"), f.threads);
  rec->SetText(tel->Metric("commit_id", "server", "stats"), config::ServiceCommitID());
  std::optional<core::Json> doc = rec->FlushMetrics(all);
  w.WriteHeader(200);
  if (!doc) {
    w.Write("[]\n");
    co_return;
  }
  if (!core::Encodable(*doc)) {
    co_await Respond(this, errors::Plain("json: unsupported value in metrics document"), w,
                     std::move(r));
    co_return;
  }
  w.Write(core::Dump(*doc) + "\n");
}

}  // namespace glimpsor::server
