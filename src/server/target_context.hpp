// The members of a capture request that say who the target is shown to: the headers, cookies and
// login its requests carry (JSON values), and the user agent, locale and time zone the page sees
// (plain text, taken by the query too). Each reader checks a value completely and stores it in
// the request's target context only when it is valid.
//
// A JSON reader returns "" for a valid value, else the reason it is not, which the image endpoint
// writes after "invalid <member>: ". A reason names members, header and cookie names and
// positions, never a header value, a cookie value, a user name or a password.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/json.hpp"
#include "src/pool/request.hpp"

namespace glimpsor::server {

// The most headers, cookies and bytes of a header value taken.
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderValue = 4096;
inline constexpr std::size_t kMaxCookies = 64;
inline constexpr std::size_t kMaxUserAgent = 512;

// An object of header names (HTTP tokens; not Host, Content-Length, Transfer-Encoding or
// Connection, which the browser owns; each name once, in any letter case) to string values
// (at most kMaxHeaderValue bytes, no control characters but tab).
std::string ReadHeaders(const core::Json& value, pool::TargetContext& target);

// An array of cookie objects: name (a token) and value required; domain, path, secure,
// http_only, same_site ("Strict", "Lax" or "None", any letter case) and expires (Unix seconds)
// optional; no other member.
std::string ReadCookies(const core::Json& value, pool::TargetContext& target);

// An object {username, password} of two strings without control characters; the user name holds
// no ":" (Basic authentication could not carry it).
std::string ReadLogin(const core::Json& value, pool::TargetContext& target);

// 1 to kMaxUserAgent bytes of printable ASCII and UTF-8, no control characters.
bool ValidUserAgent(std::string_view text);

// A well-formed BCP 47 language tag ("de", "de-DE", "zh-Hant-TW", "sr-Latn-RS-u-nu-latn"): a
// language subtag, then optional extended language, script, region, variant, extension and
// private-use subtags in their order; at most 64 characters.
bool ValidLocale(std::string_view tag);

// A time zone name of the machine's IANA database ("Asia/Tokyo", "UTC"), exactly as listed. The
// names are read once from /usr/share/zoneinfo; the text given is only looked up among them,
// never used as a path.
bool ValidTimeZone(std::string_view name);

}  // namespace glimpsor::server
