#include "src/browser/intercept.hpp"

#include <algorithm>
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

// Run in each new document of a page whose WebSockets are blocked: connecting fails as a blocked
// connection does in the browser, with an error the page can catch.
constexpr const char* kRefuseWebSockets =
    "(() => { const refuse = function WebSocket() {"
    "  throw new DOMException('blocked by the client', 'SecurityError'); };"
    "Object.defineProperty(window, 'WebSocket', {value: refuse, configurable: false,"
    "  writable: false}); })();";

std::string SchemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  return core::Lower(url.substr(0, colon));
}

// Reads the optional string member `key` of `obj` into `out`; false when it has another type.
bool ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::vector<std::string> InterceptPatterns(const target::Rule& rule) {
  if (target::Applies(rule)) return {"*"};
  std::vector<std::string> out;
  for (std::uint16_t port : rule.ports) {
    out.push_back("*://*:" + std::to_string(port) + "/*");
    // The browser drops a scheme's default port from its URLs: a URL without a port goes there.
    if (port == 80) out.push_back("http://*/*");
    if (port == 443) out.push_back("https://*/*");
  }
  return out;
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Greedy with backtracking to the last star: linear in practice, quadratic at worst.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool Blocklist::Blocks(const std::string& resource_type, const std::string& url) const {
  if (std::find(resource_types.begin(), resource_types.end(), resource_type) !=
      resource_types.end()) {
    return true;
  }
  return std::any_of(url_patterns.begin(), url_patterns.end(),
                     [&](const std::string& p) { return WildcardMatch(p, url); });
}

json BlockPatterns(const Blocklist& block) {
  json out = json::array();
  for (const auto& type : block.resource_types) {
    if (type != "WebSocket") out.push_back({{"urlPattern", "*"}, {"resourceType", type}});
  }
  for (const auto& pattern : block.url_patterns) {
    // The browser's patterns also take '?' as a wildcard and '\\' as an escape: both stand for
    // themselves here.
    std::string escaped;
    for (char c : pattern) {
      if (c == '?' || c == '\\') escaped += '\\';
      escaped += c;
    }
    out.push_back({{"urlPattern", escaped}});
  }
  if (block.ads) out.push_back({{"urlPattern", "*"}});
  return out;
}

std::optional<PausedRequest> ReadPausedRequest(const json& params) {
  if (!params.is_object()) return std::nullopt;
  PausedRequest p;
  if (!ReadString(params, "requestId", p.id) || p.id.empty()) return std::nullopt;
  bool ok = ReadString(params, "resourceType", p.resource_type) &&
            ReadString(params, "frameId", p.frame_id);
  auto req = params.find("request");
  if (req == params.end() || !req->is_object()) {
    ok = false;
  } else {
    auto url = req->find("url");
    ok = ok && url != req->end() && url->is_string();
    if (ok) p.url = url->get<std::string>();
    if (auto h = req->find("headers"); ok && h != req->end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        if (value.is_string()) p.headers.emplace_back(name, value.get<std::string>());
      }
    }
  }
  p.malformed = !ok;
  return p;
}

Result<std::unique_ptr<RequestGuard>> RequestGuard::Start(const core::Context& ctx, Page& page,
                                                          target::Rule rule, Blocklist block,
                                                          TargetAccess access) {
  std::vector<std::string> patterns = InterceptPatterns(rule);
  if (access.Any() && !access.origin.empty() &&
      std::find(patterns.begin(), patterns.end(), "*") == patterns.end()) {
    patterns.push_back(OriginPattern(access.origin));
  }
  if (patterns.empty() && block.Empty()) return std::unique_ptr<RequestGuard>();
  json fetch_patterns = BlockPatterns(block);
  for (const auto& p : patterns)
    fetch_patterns.push_back({{"urlPattern", p}});
  std::shared_ptr<AdFilter> ads;
  if (block.ads) {
    auto loaded = AdFilter::For(ctx, page, block.ads_dir, block.ad_lists);
    if (!loaded) return Fail("unable to block ads: " + loaded.Reason());
    ads = std::move(*loaded);
  }
  std::unique_ptr<RequestGuard> g(new RequestGuard());
  g->ads_ = std::move(ads);
  g->block_ = std::move(block);
  g->conn_ = page.Conn();
  g->session_ = page.SessionId();
  // A page target's main frame has the target's id.
  g->main_frame_ = page.TargetId();
  g->rule_ = std::move(rule);
  g->access_ = std::move(access);
  // Subscribe before switching interception on, so that no paused request is missed.
  g->paused_ = g->conn_->Subscribe(g->session_, {"Fetch.requestPaused", "Fetch.authRequired"});
  if (!fetch_patterns.empty()) {
    json enable = {{"patterns", fetch_patterns}};
    if (g->access_.login) enable["handleAuthRequests"] = true;
    auto r = g->conn_->Call(ctx, g->session_, "Fetch.enable", std::move(enable));
    if (!r) return Fail("unable to guard the page's requests: " + r.Reason());
  }
  const auto& types = g->block_.resource_types;
  if (std::find(types.begin(), types.end(), "WebSocket") != types.end()) {
    auto r = g->conn_->Call(ctx, g->session_, "Page.addScriptToEvaluateOnNewDocument",
                            {{"source", kRefuseWebSockets}});
    if (!r) return Fail("unable to block the page's WebSockets: " + r.Reason());
    g->socket_script_ = r->value("identifier", "");
  }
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
  (void)conn_->Call(c, session_, "Fetch.disable");  // best effort: the page may be gone
  if (!socket_script_.empty()) {
    (void)conn_->Call(c, session_, "Page.removeScriptToEvaluateOnNewDocument",
                      {{"identifier", socket_script_}});
  }
  release();
}

void RequestGuard::Serve() {
  for (;;) {
    auto ev = paused_->Next(ctx_);
    if (!ev) return;
    // An event the guard cannot make sense of, or anything else that goes wrong with it, is that
    // event's failure alone: the thread (and with it the process) must not end by an exception.
    try {
      if (ev->method == "Fetch.authRequired") {
        Authenticate(ev->params);
        continue;
      }
      auto paused = ReadPausedRequest(ev->params);
      if (!paused) continue;
      const bool allowed = !paused->malformed && Judge(*paused);
      // An answer that fails belongs to a request of a page that is going away.
      if (allowed) {
        Admit(*paused);
      } else {
        ++blocked_;
        (void)conn_->Call(ctx_, session_, "Fetch.failRequest",
                          {{"requestId", paused->id}, {"errorReason", "BlockedByClient"}});
      }
    } catch (...) {
      continue;
    }
  }
}

void RequestGuard::Admit(const PausedRequest& p) {
  json params = {{"requestId", p.id}};
  if (access_.document && !document_shown_ && p.resource_type == "Document" &&
      p.frame_id == main_frame_) {
    document_shown_ = true;
    (void)conn_->Call(ctx_, session_, "Fetch.fulfillRequest",
                      DocumentAnswer(p.id, *access_.document));
    return;
  }
  if (!access_.headers.empty() && !access_.origin.empty() &&
      CanonicalOrigin(p.url) == access_.origin) {
    params["headers"] = MergedHeaders(p.headers, access_.headers);
  }
  (void)conn_->Call(ctx_, session_, "Fetch.continueRequest", std::move(params));
}

void RequestGuard::Authenticate(const json& params) {
  if (!params.is_object()) return;
  std::string id, source, origin;
  if (!ReadString(params, "requestId", id) || id.empty()) return;
  if (auto c = params.find("authChallenge"); c != params.end() && c->is_object()) {
    (void)ReadString(*c, "source", source);
    (void)ReadString(*c, "origin", origin);
  }
  const bool asked_before = !challenged_.insert(id).second;
  (void)conn_->Call(ctx_, session_, "Fetch.continueWithAuth",
                    {{"requestId", id},
                     {"authChallengeResponse", AuthAnswer(access_, source, origin, asked_before)}});
}

bool RequestGuard::Judge(const PausedRequest& p) {
  if (block_.Blocks(p.resource_type, p.url)) return false;
  if (ads_) {
    if (p.resource_type == "Document" && p.frame_id == main_frame_) {
      document_url_ = p.url;
    } else if (auto blocked = ads_->Blocks(ctx_, p.url, document_url_, p.resource_type);
               !blocked || *blocked) {
      return false;  // an engine that cannot answer lets nothing through
    }
  }
  const bool restricting = target::Applies(rule_);
  const std::string scheme = SchemeOf(p.url);
  const bool web = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
  if (!restricting && !web) return true;  // only the service's own endpoint is guarded
  if (scheme == "data" || scheme == "blob") return true;  // in-page content: nothing is fetched
  auto host = target::HostOf(p.url);
  if (!web || !host) return false;  // another scheme, or no host to judge
  const std::uint16_t port = target::PortOf(p.url).value_or(0);
  const bool page = p.resource_type == "Document" && p.frame_id == main_frame_;
  auto key = std::make_tuple(*host, port, page);
  auto it = decided_.find(key);
  if (it == decided_.end()) {
    it = decided_.emplace(key, target::Check(ctx_, rule_, *host, port, page)).first;
  }
  return it->second;
}

}  // namespace glimpsor::browser
