#include "src/browser/intercept.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "lib/core/text.hpp"
#include "src/browser/internal/devtools.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

namespace {

constexpr auto kDisableLimit = std::chrono::seconds(2);

std::string SchemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  return core::Lower(url.substr(0, colon));
}

}  // namespace

Result<std::unique_ptr<RequestGuard>> RequestGuard::Start(const core::Context& ctx, Page& page,
                                                          target::Rule rule) {
  if (!target::Applies(rule)) return std::unique_ptr<RequestGuard>();
  std::unique_ptr<RequestGuard> g(new RequestGuard());
  g->conn_ = page.Conn();
  g->session_ = page.SessionId();
  // A page target's main frame has the target's id.
  g->main_frame_ = page.TargetId();
  g->rule_ = std::move(rule);
  // Subscribe before switching interception on, so that no paused request is missed.
  g->paused_ = g->conn_->Subscribe(g->session_, {"Fetch.requestPaused"});
  auto r = g->conn_->Call(ctx, g->session_, "Fetch.enable",
                          {{"patterns", json::array({{{"urlPattern", "*"}}})}});
  if (!r) return Status::Fail("unable to guard the page's requests: " + r.Reason());
  auto [gctx, cancel] = core::Context::WithCancel(ctx);
  g->ctx_ = gctx;
  g->cancel_ = cancel;
  g->thread_ = std::thread([raw = g.get()] { raw->Serve(); });
  return g;
}

RequestGuard::~RequestGuard() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  // A page that outlives the job (a reused tab) must not keep pausing requests nobody answers.
  auto [c, release] = core::Context::WithTimeout(core::Context::Background(), kDisableLimit);
  conn_->Call(c, session_, "Fetch.disable");
  release();
}

void RequestGuard::Serve() {
  // One decision per host and role for the life of the guard: a page asks for the same hosts
  // again and again, and each new name costs a resolution.
  std::map<std::pair<std::string, bool>, bool> decided;
  for (;;) {
    auto ev = paused_->Next(ctx_);
    if (!ev) return;
    const json& p = ev->params;
    std::string id = p.value("requestId", std::string());
    if (id.empty()) continue;
    std::string url;
    if (auto req = p.find("request"); req != p.end() && req->is_object()) {
      url = req->value("url", std::string());
    }
    bool page = p.value("resourceType", std::string()) == "Document" &&
                p.value("frameId", std::string()) == main_frame_;
    std::string scheme = SchemeOf(url);
    bool allowed;
    if (scheme == "data" || scheme == "blob") {
      allowed = true;  // in-page content: nothing is fetched from the network
    } else if (auto host = target::HostOf(url);
               (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") ||
               !host) {
      allowed = false;  // another scheme, or no host to judge
    } else {
      auto key = std::make_pair(*host, page);
      auto it = decided.find(key);
      if (it == decided.end()) it = decided.emplace(key, target::Check(rule_, *host, page)).first;
      allowed = it->second;
    }
    if (allowed) {
      conn_->Call(ctx_, session_, "Fetch.continueRequest", {{"requestId", id}});
    } else {
      ++blocked_;
      conn_->Call(ctx_, session_, "Fetch.failRequest",
                  {{"requestId", id}, {"errorReason", "BlockedByClient"}});
    }
  }
}

Result<std::unique_ptr<RequestGuard>> GuardRequests(const core::Context& ctx, Page& page) {
  return RequestGuard::Start(ctx, page, target::CurrentRule());
}

}  // namespace glimpsor::browser
