// What the requests of a page carry for its target, beyond what the browser sends on its own: the
// target's headers, the answer to its HTTP authentication challenge, and, for a document sent in
// the request, that document as the answer to the page's first navigation.
//
// The target is one origin (scheme, host and port, as the browser writes them in its URLs): the
// headers go with every request of the page to that origin and to no other, and only that origin's
// challenges are answered, each request's once (a server that asks again after the answer was
// refused is told no, so that wrong credentials end in the server's own answer, never in a loop).
// A challenge of any other origin, or of a proxy, is cancelled. The request guard
// (intercept.hpp) applies it: it owns the page's request interception, and what it refuses stays
// refused, whatever the target's context says.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimpsor::browser {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string username;
  std::string password;
};

struct TargetAccess {
  // The target's origin (CanonicalOrigin); empty: no origin gets the headers or the login.
  std::string origin;
  HeaderList headers;
  std::optional<Credentials> login;
  // Shown as the page's first main-frame document, in place of what the server would answer.
  std::optional<std::string> document;

  // Whether requests must be paused for it.
  bool Any() const { return (!origin.empty() && (!headers.empty() || login)) || document; }
};

// The origin of `url` the way the browser writes request URLs: scheme and host in lower case, no
// user information, the scheme's default port left out ("http://a:80/x" -> "http://a"). Empty for
// an address without one (about:blank, data:).
std::string CanonicalOrigin(std::string_view url);

// The Fetch URL pattern that matches every request to `origin` ("<origin>/*").
std::string OriginPattern(const std::string& origin);

// The headers a paused request continues with: its own, with each of `extra` replacing one of the
// same name (letter case aside) or added after them; as Fetch.continueRequest takes them.
nlohmann::json MergedHeaders(const HeaderList& own, const HeaderList& extra);

// Fetch.fulfillRequest's parameters that answer the paused request `request_id` with `document`:
// an HTML page, status 200, never cached.
nlohmann::json DocumentAnswer(const std::string& request_id, const std::string& document);

// How a challenge is answered (Fetch.continueWithAuth's authChallengeResponse): the credentials
// for the target's own server challenge (`source` "Server", its `origin` the target's) the first
// time (`asked_before` false), a cancellation for anything else.
nlohmann::json AuthAnswer(const TargetAccess& access, std::string_view source,
                          std::string_view origin, bool asked_before);

}  // namespace glimpsor::browser
