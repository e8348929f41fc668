// Who a page is shown to (Page::Emulate) and the cookies it starts with (Page::SetCookies).
//
// The user agent and the language go in one override (Emulation.setUserAgentOverride takes the
// Accept-Language with the User-Agent), so a language alone keeps the browser's own User-Agent,
// read from the browser once for that call. The locale also goes to the page's Intl defaults
// (Emulation.setLocaleOverride), the time zone to Emulation.setTimezoneOverride. Each override
// stays with the page across navigations until it is reset with an empty value.
#include <nlohmann/json.hpp>

#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/protocol.hpp"
#include "src/browser/target_access.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

Status Page::Emulate(const core::Context& ctx, const Identity& identity) {
  std::vector<Connection::Command> batch;
  const bool agent = !identity.user_agent.empty() || !identity.locale.empty();
  if (agent) {
    std::string user_agent = identity.user_agent;
    if (user_agent.empty()) {
      auto version = conn_->Call(ctx, "", "Browser.getVersion");
      if (!version) return version.Failure();
      user_agent = version->value("userAgent", std::string());
      if (user_agent.empty()) return Fail("the browser named no user agent");
    }
    json params = {{"userAgent", std::move(user_agent)}};
    if (!identity.locale.empty()) params["acceptLanguage"] = identity.locale;
    batch.push_back({"Emulation.setUserAgentOverride", std::move(params)});
  } else if (agent_emulated_) {
    batch.push_back({"Emulation.setUserAgentOverride", {{"userAgent", ""}}});
  }
  const bool locale = !identity.locale.empty();
  if (locale) {
    batch.push_back({"Emulation.setLocaleOverride", {{"locale", identity.locale}}});
  } else if (locale_emulated_) {
    batch.push_back({"Emulation.setLocaleOverride"});
  }
  const bool timezone = !identity.timezone.empty();
  if (timezone || timezone_emulated_) {
    batch.push_back({"Emulation.setTimezoneOverride", {{"timezoneId", identity.timezone}}});
  }
  if (batch.empty()) return Status();
  Status s = FirstFailure(conn_->Calls(ctx, session_id_, std::move(batch)));
  // Until a reset is known to have held, the page may still emulate what it did.
  agent_emulated_ = agent || (agent_emulated_ && !s);
  locale_emulated_ = locale || (locale_emulated_ && !s);
  timezone_emulated_ = timezone || (timezone_emulated_ && !s);
  return s;
}

Status Page::SetCookies(const core::Context& ctx, const std::vector<Cookie>& cookies,
                        const std::string& url) {
  const std::string origin = CanonicalOrigin(url);
  json list = json::array();
  for (const Cookie& c : cookies) {
    if (c.domain.empty() && origin.empty()) continue;  // no host for it
    json p = {{"name", c.name},
              {"value", c.value},
              {"path", c.path.empty() ? "/" : c.path},
              {"secure", c.secure},
              {"httpOnly", c.http_only}};
    if (c.domain.empty()) {
      p["url"] = origin + "/";
    } else {
      p["domain"] = c.domain;
    }
    if (!c.same_site.empty()) p["sameSite"] = c.same_site;
    if (c.expires) p["expires"] = *c.expires;
    list.push_back(std::move(p));
  }
  if (list.empty()) return Status();
  json params = {{"cookies", std::move(list)}};
  if (!browser_context_id_.empty()) params["browserContextId"] = browser_context_id_;
  auto r = conn_->Call(ctx, "", "Storage.setCookies", std::move(params));
  if (!r) return Fail("unable to set the cookies: " + r.Reason());
  return Status();
}

}  // namespace glimpsor::browser
