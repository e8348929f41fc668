// Health and statistics endpoints.
#include <string>

#include "lib/core/json.hpp"
#include "lib/core/text.hpp"
#include "src/config/config.hpp"
#include "src/pool/pool.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/respond.hpp"
#include "src/stats/process.hpp"

namespace glimpsor::server {
asio::awaitable<void> GetHealthCheck(Service& svc, ResponseWriter& w, Request) {
  // The record {"service", "commit_id", "build_time", "health"}, empty members left out, written
  // as Dump would write it.
  const config::Settings& settings = svc.Settings();
  std::string body = "{\"service\":\"glimpsor\"";
  // Each optional member brings its own leading comma, so the record stays valid JSON whichever of
  // the two is absent.
  if (const std::string& c = settings.service_commit_id; !c.empty()) {
    body += ",\"commit_id\":";
    core::AppendJsonString(body, c);
  }
  if (const std::string& b = settings.service_build_time; !b.empty()) {
    body += ",\"build_time\":";
    core::AppendJsonString(body, b);
  }
  body += ",\"health\":200}\n";
  w.WriteHeader(200);
  w.Write(std::move(body));
  co_return;
}

asio::awaitable<void> GetReady(Service& svc, ResponseWriter& w, Request) {
  auto p = svc.Pool();
  // One reading of the load serves both the verdict and the figures below, so they agree with each
  // other. Without a pool the figures come from a default Load.
  const pool::Load load = p ? p->GetLoad() : pool::Load{};
  // A full queue alone makes the service not ready: with a limit of 10, 9 queued can still pass,
  // 10 cannot.
  const bool ready = p && !svc.Draining() && !load.closed && !load.no_worker && load.live > 0 &&
                     load.queued < load.limit;
  core::OrderedJson doc = core::OrderedJson::object();
  doc["ready"] = ready;
  doc["workers"] = load.live;
  doc["busy"] = load.busy;
  doc["queued"] = load.queued;
  doc["clients"] = load.clients;
  // The same document goes out with either status, so a 503 still shows the figures.
  w.WriteHeader(ready ? 200 : 503);
  w.Write(core::Dump(doc) + "\n");
  co_return;
}

asio::awaitable<void> GetStats(Service& svc, ResponseWriter& w, Request r) {
  auto tel = svc.Tel();
  std::shared_ptr<stats::Recorder> rec = tel->Stats();
  // Answered before any status is written, because the first WriteHeader wins.
  if (!rec) {
    RespondError(
        svc, errors::Share(errors::New(errors::ErrStats, "stats not implemented for this server")),
        w, r);
    co_return;
  }
  bool all = false;
  Query q = r.QueryParams();
  if (auto it = q.find("all"); it != q.end()) {
    // Only the first value counts. A bare "all", "all=" and "all=0" turn it on, as does anything
    // but "false" in any letter case; without the parameter it stays off.
    std::string v = it->second.empty() ? std::string() : it->second.front();
    all = core::Lower(v) != "false";
  }
  // The process figures are read on each request and recorded before FlushMetrics, so that they
  // are in place when the document is made.
  stats::ProcessFigures f = stats::ReadProcessFigures();
  rec->Set(tel->Metric("alloc", "server", "stats"), f.alloc);
  rec->Set(tel->Metric("total_alloc", "server", "stats"), f.total_alloc);
  rec->Set(tel->Metric(stats::kThreadsMetric, "server", "stats"), f.threads);
  rec->SetText(tel->Metric("commit_id", "server", "stats"), svc.Settings().service_commit_id);
  std::optional<core::Json> doc = rec->FlushMetrics(all);
  w.WriteHeader(200);
  // No document is answered with an empty JSON array, so the client still gets a body it can
  // parse.
  if (!doc) {
    w.Write("[]\n");
    co_return;
  }
  if (!core::Encodable(*doc)) {
    RespondError(svc, errors::Plain("json: unsupported value in metrics document"), w, r);
    co_return;
  }
  w.Write(core::Dump(*doc) + "\n");
}

}  // namespace glimpsor::server
