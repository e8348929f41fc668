/*
 * Builds the pieces a page's paused requests are answered with: merged headers, a base64 page
 * body, or the reply to a login challenge. The functions keep no state, so the caller has to
 * remember whether a challenge was already answered. Origins are compared as plain text, which
 * works only when both sides have the form CanonicalOrigin gives, so TargetAccess::origin must be
 * in that form too.
 */
#include "src/browser/target_access.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include "lib/core/text.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

std::string CanonicalOrigin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  const std::string scheme = core::Lower(std::string(url.substr(0, sep)));
  const std::size_t start = sep + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority(url.substr(start, end == std::string_view::npos ? end : end - start));
  // User information goes before the port is looked for; otherwise the colon in "u:p@host" would
  // be taken for the port's.
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  authority = core::Lower(authority);
  if (authority.empty()) return "";
  // The port follows the last colon after an IPv6 literal's closing bracket.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port = authority.substr(colon + 1);
    const bool standard = port.empty() || ((scheme == "http" || scheme == "ws") && port == "80") ||
                          ((scheme == "https" || scheme == "wss") && port == "443");
    if (standard) authority.resize(colon);
  }
  return scheme + "://" + authority;
}

std::string OriginPattern(const std::string& origin) {
  return origin + "/*";
}

json MergedHeaders(const HeaderList& own, const HeaderList& extra) {
  json out = json::array();
  for (const auto& [name, value] : own) {
    bool replaced = false;
    for (const auto& e : extra)
      replaced = replaced || core::Lower(e.first) == core::Lower(name);
    // Repeated headers of a replaced name are all dropped here, and repeated names within `extra`
    // are all kept below.
    if (!replaced) out.push_back({{"name", name}, {"value", value}});
  }
  for (const auto& [name, value] : extra)
    out.push_back({{"name", name}, {"value", value}});
  return out;
}

json DocumentAnswer(const std::string& request_id, const std::string& document) {
  namespace base64 = boost::beast::detail::base64;
  std::string body(base64::encoded_size(document.size()), '\0');
  // encode writes into space that must already exist and returns the length written, which becomes
  // the body's final size.
  body.resize(base64::encode(body.data(), document.data(), document.size()));
  return {{"requestId", request_id},
          {"responseCode", 200},
          {"responseHeaders",
           json::array({{{"name", "Content-Type"}, {"value", "text/html; charset=utf-8"}},
                        {{"name", "Cache-Control"}, {"value", "no-store"}}})},
          {"body", std::move(body)}};
}

json AuthAnswer(const TargetAccess& access, std::string_view source, std::string_view origin,
                bool asked_before) {
  // CanonicalOrigin gives an empty string for an address without an origin, so an empty target
  // origin has to be ruled out before the two are compared.
  const bool ours = access.login && !access.origin.empty() && source == "Server" &&
                    CanonicalOrigin(origin) == access.origin;
  if (!ours || asked_before) return {{"response", "CancelAuth"}};
  return {{"response", "ProvideCredentials"},
          {"username", access.login->username},
          {"password", access.login->password}};
}

}  // namespace glimpsor::browser
