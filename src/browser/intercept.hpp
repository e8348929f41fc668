// RequestGuard: holds every request a page makes to the target rule.
//
// While a guard lives, the page's network requests (the page itself and its redirects, frames,
// subresources and fetches) pause in the browser before they are sent; the guard judges each by
// its host and resolved addresses (src/target) and lets it continue or fails it as blocked by the
// client. A blocked subresource is simply missing from the page; a blocked navigation of the page
// fails that navigation.
//
// The service's own image endpoint is guarded under every policy: a request to one of the
// service's ports (target::Rule::ports) on this machine is failed, so a page that redirects to,
// frames or fetches the service never queues a job that would wait for the very worker running it.
// Under a restricting rule every request pauses and this check joins the others. Under the open
// policy only requests whose URL names one of the service's ports pause (Fetch URL patterns
// "*://*:<port>/*", plus every port-less URL of the scheme whose default port it is); everything
// else goes out untouched. What that costs a capture under `open`: Fetch.enable when the guard
// starts and Fetch.disable when it ends (two DevTools round trips), the guard's thread, and a pause
// plus a name lookup only for requests to the service's ports.
//
// A capture may also name requests it does not want (a Blocklist: resource types, URL patterns):
// only those pause for it, and each is failed as blocked by the client before the rule is asked.
//
// A paused event whose fields do not have the protocol's types is a protocol error for that event
// alone: without a usable request id it is skipped, otherwise the request is failed. Nothing the
// browser sends ends the guard's thread with an exception.
//
// With a target's context (target_access.hpp), the guard also pauses every request to the target's
// origin, and answers the HTTP authentication challenges of the page's paused requests when it has
// a login. A request it lets go on to the target's origin carries the target's headers; the page's
// first main-frame document, when the context holds one, is answered with that document instead
// of going out. Neither comes before the judgement: a refused request is failed as always. Without
// a target's context the guard pauses, and costs, exactly what it did before.
//
// Not paused here: WebSocket handshakes (the browser's request interception never pauses them,
// and its URL blocking does not apply to them). They are held to the rule outside the browser:
// while a rule applies, the pool launches every browser to connect only through the filtering
// proxy (src/target/proxy.hpp), which judges each connection, WebSockets of pages and workers
// included, on the very address it connects to. The guard stays as the inner wall: it fails a
// refused request before any connection is tried, and refuses schemes the proxy never sees.
//
// Not seen here either: the requests of the page's shared and service workers (targets of their
// own), and requests that reach the service through another address (a proxy or load balancer in
// front of it). The service does not depend on the guard for those: every browser of its pool
// puts a mark of the process in the User-Agent header of every request it makes, and the image
// endpoint refuses a marked request at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/result.hpp"
#include "src/browser/target_access.hpp"
#include "src/target/target.hpp"

namespace glimpsor::browser {

class Connection;
class Subscription;

// One Fetch.requestPaused event as the guard reads it.
struct PausedRequest {
  std::string id;
  std::string url;
  std::string resource_type;
  std::string frame_id;
  HeaderList headers;      // the request's own headers, as the browser would send them
  bool malformed = false;  // a field has the wrong type: the request is failed
};

// Requests a capture asked not to load, failed as blocked by the client whatever the target rule
// says. Empty: nothing is paused for it, and the guard costs what it costs without it.
struct Blocklist {
  // The browser's resource types ("Image", "Script", "XHR", …). "WebSocket" is not paused by the
  // browser: the page's documents get a WebSocket constructor that refuses to connect instead.
  std::vector<std::string> resource_types{};
  // Whole URLs, '*' matching any run of characters (none included).
  std::vector<std::string> url_patterns{};
  // Ads and trackers, by the filter lists at these paths with the engine installed in `ads_dir`
  // (AdFilter): every request pauses, and those the lists block are failed; the page's own
  // document never is. The guard fails to start when the engine cannot be loaded.
  bool ads = false;
  std::string ads_dir{};
  std::vector<std::string> ad_lists{};

  bool Empty() const { return resource_types.empty() && url_patterns.empty() && !ads; }
  // Whether a request of this type to this URL is blocked.
  bool Blocks(const std::string& resource_type, const std::string& url) const;
};

// Whether `text` matches `pattern`, whose '*' stands for any run of characters.
bool WildcardMatch(std::string_view pattern, std::string_view text);

class RequestGuard {
 public:
  // Switches interception on for `page` before it loads anything and starts judging its requests
  // until the guard is destroyed or `ctx` ends, with the target's context `access` applied to what
  // it lets go on. nullptr (and no interception) when there is nothing to guard, to block nor to
  // apply (InterceptPatterns is empty, and so is `block`, and `access` holds nothing); a failure
  // when the browser refuses interception. The requests `block` names are paused too, and failed.
  static Result<std::unique_ptr<RequestGuard>> Start(const core::Context& ctx, Page& page,
                                                     target::Rule rule, Blocklist block = {},
                                                     TargetAccess access = {});

  // Stops judging and switches interception off again.
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Requests failed so far.
  std::size_t Blocked() const { return blocked_; }

 private:
  RequestGuard() = default;
  void Serve();
  // Whether the request may go on; on the guard's thread.
  bool Judge(const PausedRequest& p);
  // Lets an admitted request go on as the target's context says; on the guard's thread.
  void Admit(const PausedRequest& p);
  // Answers one Fetch.authRequired event; on the guard's thread.
  void Authenticate(const nlohmann::json& params);

  std::shared_ptr<Connection> conn_;
  std::string session_;
  std::string main_frame_;
  target::Rule rule_;
  Blocklist block_;
  std::string socket_script_;      // the identifier of the WebSocket refusal, when added
  std::shared_ptr<AdFilter> ads_;  // when the Blocklist asks for ads to be blocked
  std::string document_url_;       // the main frame's document last let go on (guard's thread)
  TargetAccess access_;
  bool document_shown_ = false;       // the guard's thread only
  std::set<std::string> challenged_;  // requests whose challenge was answered (guard's thread)
  std::unique_ptr<Subscription> paused_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<std::size_t> blocked_{0};
  // One decision per host, port and role for the life of the guard (the guard's thread only): a
  // page asks for the same hosts again and again, and each new name costs a lookup.
  std::map<std::tuple<std::string, std::uint16_t, bool>, bool> decided_;
  std::thread thread_;
};

// The Fetch URL patterns of the requests the guard pauses under `rule`: every request ("*") under
// a restricting rule, else those to the service's ports; none when there is nothing to guard.
std::vector<std::string> InterceptPatterns(const target::Rule& rule);

// The Fetch request patterns that pause what `block` names (a WebSocket type adds none).
nlohmann::json BlockPatterns(const Blocklist& block);

// Reads the event's parameters without ever throwing. nullopt when they carry no usable request id
// (a non-empty string), so that there is nothing to answer.
std::optional<PausedRequest> ReadPausedRequest(const nlohmann::json& params);

}  // namespace glimpsor::browser
