// RequestGuard: holds every request a page makes to the target rule.
//
// While a guard lives, the page's network requests (the page itself and its redirects, frames,
// subresources and fetches) pause in the browser before they are sent; the guard judges each by
// its host and resolved addresses (src/target) and lets it continue or fails it as blocked by the
// client. A blocked subresource is simply missing from the page; a blocked navigation of the page
// fails that navigation. Interception is switched on only when the rule restricts anything, so an
// open rule costs nothing.
//
// Not paused here: WebSocket handshakes (the browser's request interception never pauses them,
// and its URL blocking does not apply to them). They are held to the rule outside the browser:
// while a rule applies, the pool launches every browser to connect only through the filtering
// proxy (src/target/proxy.hpp), which judges each connection, WebSockets of pages and workers
// included, on the very address it connects to. The guard stays as the inner wall: it fails a
// refused request before any connection is tried, and refuses schemes the proxy never sees.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/result.hpp"
#include "src/target/target.hpp"

namespace glimpsor::browser {

class Connection;
class Subscription;

class RequestGuard {
 public:
  // Switches interception on for `page` before it loads anything and starts judging its requests
  // until the guard is destroyed or `ctx` ends. nullptr (and no interception) when `rule` restricts
  // nothing; a failure when the browser refuses interception.
  static Result<std::unique_ptr<RequestGuard>> Start(const core::Context& ctx, Page& page,
                                                     target::Rule rule);

  // Stops judging and switches interception off again.
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Requests failed so far.
  std::size_t Blocked() const { return blocked_; }

 private:
  RequestGuard() = default;
  void Serve();

  std::shared_ptr<Connection> conn_;
  std::string session_;
  std::string main_frame_;
  target::Rule rule_;
  std::unique_ptr<Subscription> paused_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<std::size_t> blocked_{0};
  std::thread thread_;
};

// RequestGuard::Start for the rule the settings give now.
Result<std::unique_ptr<RequestGuard>> GuardRequests(const core::Context& ctx, Page& page);

}  // namespace glimpsor::browser
