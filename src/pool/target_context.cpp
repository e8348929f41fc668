/*
 * Turns a capture request's target settings into the browser layer's own types, for two moments of
 * a job: AccessOf's result is handed to the request guard as it starts, and ApplyTarget then puts
 * identity and cookies on the page before it navigates.
 */
#include "src/pool/internal/target_context.hpp"

#include "lib/core/text.hpp"
#include "src/pool/mark.hpp"

namespace glimpsor::pool {

browser::TargetAccess AccessOf(const CaptureRequest& request) {
  const TargetContext& t = request.options.target;
  browser::TargetAccess access;
  const bool document = !request.html.empty() && !request.url.empty();
  // Headers, a login or a document with a base address each need the origin of the request's URL;
  // without them it stays unset.
  if (!t.headers.empty() || t.authenticate || document) {
    access.origin = browser::CanonicalOrigin(request.url);
  }
  for (const auto& [name, value] : t.headers) {
    // Lowercased for the comparison, so "User-Agent" and "USER-AGENT" both get the marked value.
    const bool agent = core::Lower(name) == "user-agent";
    access.headers.emplace_back(name, agent ? MarkedUserAgent(value) : value);
  }
  if (t.authenticate)
    access.login = browser::Credentials{t.authenticate->username, t.authenticate->password};
  // With no base address the document is written into a blank page instead (ApplyTarget's caller).
  if (document) access.document = request.html;
  return access;
}

browser::Identity IdentityOf(const TargetContext& target) {
  browser::Identity id;
  if (!target.user_agent.empty()) id.user_agent = MarkedUserAgent(target.user_agent);
  id.locale = target.locale;
  id.timezone = target.timezone;
  return id;
}

errors::Status ApplyTarget(const core::Context& ctx, browser::Page& page,
                           const CaptureRequest& request) {
  const TargetContext& t = request.options.target;
  if (errors::Status s = page.Emulate(ctx, IdentityOf(t)); !s) return s;
  // Emulation has succeeded by here, so having no cookies counts as success.
  if (t.cookies.empty()) return {};
  std::vector<browser::Cookie> cookies;
  cookies.reserve(t.cookies.size());
  for (const Cookie& c : t.cookies) {
    cookies.push_back(
        {c.name, c.value, c.domain, c.path, c.secure, c.http_only, c.same_site, c.expires});
  }
  // The URL is empty for a document sent without a base address.
  return page.SetCookies(ctx, cookies, request.url);
}

}  // namespace glimpsor::pool
