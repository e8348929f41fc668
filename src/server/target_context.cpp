/*
 * Checks the parts of a capture request that shape how the target sees the client, and copies
 * accepted values into the target context. The three JSON readers stop at the first fault and
 * return its reason. They gather values in a local object and move it into the context as their
 * last step, so a refusal leaves the context as it was. The plain-text checks store nothing and
 * answer yes or no. Small character tests at the top are shared by both groups, and the time zone
 * check relies on a set of names built once from the machine's files.
 */
#include "src/server/target_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "lib/core/text.hpp"
#include "src/server/options.hpp"

namespace glimpsor::server {
namespace {

// How much of a name (header, cookie, member) a reason repeats.
constexpr std::size_t kEchoedName = 64;
// These limits count bytes and are inclusive: a value of exactly the limit passes, one byte more
// is refused.
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kMaxCookieValue = 4096;
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxCredential = 1024;
constexpr std::size_t kMaxLocale = 64;

std::string Echo(std::string_view name) {
  return CutCharacters(name, kEchoedName);
}

// Plain ASCII ranges, unlike std::isalpha, do not depend on the locale and are well defined for
// negative char values.
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsAlpha(c) || IsDigit(c);
}

// An HTTP token: the characters a header or cookie name is made of.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (s.empty() || s.size() > kMaxName) return false;
  for (char c : s) {
    if (!IsAlnum(c) && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// No control character (tab allowed where `tab`), so that no value can end a header line.
bool Printable(std::string_view s, bool tab) {
  for (char c : s) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, fall
    // below 0x20 and be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(tab && c == '\t')) || u == 0x7F) return false;
  }
  return true;
}

// The headers the browser itself sets from the request it sends: one given here would break or
// smuggle that request.
bool ForbiddenHeader(std::string_view name) {
  for (std::string_view f : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
    if (core::EqualFold(name, f)) return true;
  }
  return false;
}

// A cookie's domain: a host name, optionally with a leading dot.
bool ValidDomain(std::string_view d) {
  // Only length and characters are judged, which is enough to keep out a scheme, a port or a path,
  // since ':' and '/' are not in the set.
  if (d.empty() || d.size() > kMaxDomain) return false;
  for (char c : d) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Checks the type of one optional cookie member and returns "" when it is absent or fits. An
// explicit null counts as present and is refused. Asking for number_float accepts every JSON
// number, so expires may be written 1700000000 as well as 1700000000.5.
std::string Optional(const core::Json& cookie, const char* member, core::Json::value_t want,
                     const std::string& which) {
  auto it = cookie.find(member);
  if (it == cookie.end()) return "";
  const bool number = want == core::Json::value_t::number_float && it->is_number();
  if (!number && it->type() != want) {
    return which + ": " + member + " must be " +
           (want == core::Json::value_t::boolean  ? "a boolean"
            : want == core::Json::value_t::string ? "a string"
                                                  : "a number");
  }
  return "";
}

// Reads one cookie into out. The index is zero-based, while reasons count from one: index 0 is
// reported as "cookie 1".
std::string ReadCookie(const core::Json& c, std::size_t index, pool::Cookie& out) {
  std::string which = "cookie " + std::to_string(index + 1);
  if (!c.is_object()) return which + " is not an object";
  auto name = c.find("name");
  if (name == c.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return which + " has no name";
  }
  const auto& n = name->get_ref<const std::string&>();
  if (!IsToken(n)) return which + ": the name is not a token";
  // Later reasons name the cookie as well as its position, as in "cookie 1 (sid): invalid domain".
  which += " (" + Echo(n) + ")";
  for (const auto& [member, v] : c.items()) {
    static constexpr std::array<std::string_view, 8> kMembers = {
        "name", "value", "domain", "path", "secure", "http_only", "same_site", "expires"};
    // An unknown member is an error, so a misspelling such as "httpOnly" is reported instead of
    // silently leaving the cookie without that attribute.
    if (std::find(kMembers.begin(), kMembers.end(), member) == kMembers.end()) {
      return which + ": unknown member " + Echo(member);
    }
  }
  auto value = c.find("value");
  if (value == c.end() || !value->is_string()) return which + " has no string value";
  const auto& v = value->get_ref<const std::string&>();
  if (v.size() > kMaxCookieValue) {
    return which + ": the value is over " + std::to_string(kMaxCookieValue) + " bytes";
  }
  // A ';' separates cookies and attributes in HTTP cookie headers, so a value holding one would be
  // cut there.
  if (!Printable(v, false) || v.find(';') != std::string::npos) {
    return which + ": the value holds a control character or ';'";
  }
  using T = core::Json::value_t;
  for (auto [member, type] : {std::pair{"domain", T::string},
                              {"path", T::string},
                              {"secure", T::boolean},
                              {"http_only", T::boolean},
                              {"same_site", T::string},
                              {"expires", T::number_float}}) {
    // This type check must come before the reads below: they convert without testing the type, and
    // a mismatch there would throw instead of giving a reason.
    if (std::string r = Optional(c, member, type, which); !r.empty()) return r;
  }
  // From here out is filled while checks still follow, so a refusal can leave it half written.
  // ReadCookies passes an element of its local vector and drops the whole vector on a refusal.
  out.name = n;
  out.value = v;
  out.domain = c.value("domain", "");
  // Testing for presence separates an absent domain, which is fine and stays empty, from a given
  // "", which is refused. The path below is treated the same way.
  if (c.contains("domain") && !ValidDomain(out.domain)) return which + ": invalid domain";
  out.path = c.value("path", "");
  if (c.contains("path") &&
      (out.path.empty() || out.path.front() != '/' || out.path.size() > kMaxPath ||
       !Printable(out.path, false) || out.path.find(';') != std::string::npos)) {
    return which + ": the path must start with '/'";
  }
  out.secure = c.value("secure", false);
  out.http_only = c.value("http_only", false);
  if (auto s = c.find("same_site"); s != c.end()) {
    const auto& word = s->get_ref<const std::string&>();
    for (std::string_view canonical : {"Strict", "Lax", "None"}) {
      // Stores the canonical spelling, so "lax" becomes "Lax". A word that matches none leaves the
      // field empty, which the next check reports.
      if (core::EqualFold(word, canonical)) out.same_site = std::string(canonical);
    }
    if (out.same_site.empty()) return which + ": same_site must be Strict, Lax or None";
  }
  if (auto e = c.find("expires"); e != c.end()) {
    const double t = e->get<double>();
    if (!std::isfinite(t) || t < 0) return which + ": expires must be Unix seconds";
    out.expires = t;
  }
  return "";
}

// The names of the machine's time zone database: every TZif file under the zoneinfo directory,
// by its path there, without the "posix" and "right" copies and the files that only stand for
// another ("localtime", "posixrules").
std::unordered_set<std::string> ZoneNames() {
  namespace fs = std::filesystem;
  const fs::path root = "/usr/share/zoneinfo";
  std::unordered_set<std::string> names;
  // The error-code overloads keep file system failures from throwing. If the directory cannot be
  // opened the set stays empty, and every time zone is then refused.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(root);
    const std::string first = rel.begin() != rel.end() ? rel.begin()->string() : "";
    if (it.depth() == 0 && (first == "posix" || first == "right") && it->is_directory(ec)) {
      // Without this call, continue would still descend into the directory on the next increment
      // and list names such as "posix/Asia/Tokyo".
      it.disable_recursion_pending();
      continue;
    }
    if (first == "localtime" || first == "posixrules" || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    char magic[4] = {};
    // The directory also holds text tables, so a file counts only when its first four bytes are
    // the TZif mark. A shorter file fails the read and is skipped.
    if (in.read(magic, sizeof magic) && std::string_view(magic, 4) == "TZif") {
      names.insert(rel.generic_string());
    }
  }
  return names;
}

// One subtag of a language tag: 1 to 8 letters and digits.
std::vector<std::string_view> Subtags(std::string_view tag) {
  // The pieces are views into tag and must not outlive it. Empty pieces are kept: "de--DE" gives
  // "de", "" and "DE", and a trailing dash gives a final "", so the caller can refuse them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = tag.find('-', start);
    out.push_back(tag.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) return out;
    start = dash + 1;
  }
}

// True for an empty text, so callers that need at least one character must test for that
// themselves.
bool All(std::string_view s, bool (*of)(char)) {
  for (char c : s) {
    if (!of(c)) return false;
  }
  return true;
}

}  // namespace

std::string ReadHeaders(const core::Json& value, pool::TargetContext& target) {
  if (!value.is_object()) return "must be an object of header names to values";
  if (value.size() > kMaxHeaders) {
    return "at most " + std::to_string(kMaxHeaders) + " headers, " + std::to_string(value.size()) +
           " given";
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, v] : value.items()) {
    if (!IsToken(name)) return "header name " + Echo(name) + " is not a token";
    // The name is repeated uncut because it can only be one of four short names here.
    if (ForbiddenHeader(name)) return "header " + name + " is set by the browser";
    for (const auto& [seen, unused] : headers) {
      // Letter case is ignored as HTTP does, so "X-Id" and "x-id" collide. The scan over earlier
      // names is quadratic but bounded by kMaxHeaders.
      if (core::EqualFold(seen, name)) return "header " + Echo(name) + " is given twice";
    }
    if (!v.is_string()) return "the value of header " + Echo(name) + " is not a string";
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() > kMaxHeaderValue) {
      return "the value of header " + Echo(name) + " is over " + std::to_string(kMaxHeaderValue) +
             " bytes";
    }
    if (!Printable(text, true)) {
      return "the value of header " + Echo(name) + " holds a line break or control character";
    }
    headers.emplace_back(name, text);
  }
  target.headers = std::move(headers);
  return "";
}

std::string ReadCookies(const core::Json& value, pool::TargetContext& target) {
  if (!value.is_array()) return "must be an array of cookie objects";
  if (value.size() > kMaxCookies) {
    return "at most " + std::to_string(kMaxCookies) + " cookies, " + std::to_string(value.size()) +
           " given";
  }
  // Sized up front so that each cookie is read into its own place and order is kept. Cookies
  // sharing a name are all accepted, as they may differ in domain or path.
  std::vector<pool::Cookie> cookies(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (std::string reason = ReadCookie(value[i], i, cookies[i]); !reason.empty()) return reason;
  }
  target.cookies = std::move(cookies);
  return "";
}

std::string ReadLogin(const core::Json& value, pool::TargetContext& target) {
  if (!value.is_object()) return "must be an object {username, password}";
  for (const auto& [member, v] : value.items()) {
    if (member != "username" && member != "password") return "unknown member " + Echo(member);
  }
  pool::Login login;
  // Pointers to members let one loop apply the same rules to both fields. Both are required, but
  // an empty string is accepted for either.
  for (auto [member, field] : {std::pair{"username", &pool::Login::username},
                               std::pair{"password", &pool::Login::password}}) {
    auto it = value.find(member);
    if (it == value.end() || !it->is_string()) return std::string(member) + " must be a string";
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() > kMaxCredential || !Printable(text, false)) {
      return std::string(member) + " is over " + std::to_string(kMaxCredential) +
             " bytes or holds a control character";
    }
    login.*field = text;
  }
  // Only the user name is tested: Basic authentication splits at the first ':', so a password may
  // contain more of them.
  if (login.username.find(':') != std::string::npos) return "username holds a ':'";
  target.authenticate = std::move(login);
  return "";
}

bool ValidUserAgent(std::string_view text) {
  return !text.empty() && text.size() <= kMaxUserAgent && Printable(text, false);
}

// Walks the subtags with one index: each optional part advances it when the next subtag has the
// right shape, and the tag is valid when nothing is left. For "sr-Latn-RS-u-nu-latn" the index
// goes to 1 after the language, 2 after the script, 3 after the region and 6 after the extension,
// which equals the count. Shapes alone are checked, not whether a subtag is registered.
bool ValidLocale(std::string_view tag) {
  if (tag.empty() || tag.size() > kMaxLocale) return false;
  const std::vector<std::string_view> sub = Subtags(tag);
  for (std::string_view s : sub) {
    if (s.empty() || s.size() > 8 || !All(s, IsAlnum)) return false;
  }
  std::size_t i = 0;
  // language: 2 to 3 letters (then up to three extended language subtags), or 5 to 8 letters
  const std::string_view lang = sub[i++];
  // Four letters are refused as a language, and so is a single one, which rules out tags that are
  // private use from the start, such as "x-foo".
  if (!All(lang, IsAlpha) || lang.size() < 2 || lang.size() == 4) return false;
  if (lang.size() <= 3) {
    for (int ext = 0; ext < 3 && i < sub.size() && sub[i].size() == 3 && All(sub[i], IsAlpha);
         ++ext)
      ++i;
  }
  if (i < sub.size() && sub[i].size() == 4 && All(sub[i], IsAlpha)) ++i;  // script
  if (i < sub.size() && ((sub[i].size() == 2 && All(sub[i], IsAlpha)) ||
                         (sub[i].size() == 3 && All(sub[i], IsDigit))))
    ++i;  // region
  // A four-character variant must begin with a digit, as in "de-1996". This keeps a misplaced
  // script from passing: in "de-DE-Latn" the last subtag is never consumed, and the tag is
  // refused.
  while (i < sub.size() && (sub[i].size() >= 5 || (sub[i].size() == 4 && IsDigit(sub[i][0]))))
    ++i;  // variants
  // extensions: a singleton other than "x", then subtags of 2 to 8 characters
  while (i < sub.size() && sub[i].size() == 1 && !core::EqualFold(sub[i], "x")) {
    std::size_t first = ++i;
    while (i < sub.size() && sub[i].size() >= 2)
      ++i;
    // A singleton needs at least one subtag after it, so "de-u" is refused. The inner loop stops
    // at the next one-character subtag, which starts another extension or the private-use part.
    if (i == first) return false;
  }
  if (i < sub.size() && core::EqualFold(sub[i], "x")) {  // private use, to the end
    // Everything after "x" is accepted as it is, one-character subtags included, provided there is
    // at least one; lengths and characters were checked at the top.
    return i + 1 < sub.size();
  }
  return i == sub.size();
}

bool ValidTimeZone(std::string_view name) {
  // The first call walks the directory while concurrent callers wait for it. The set is kept for
  // the life of the process, so later changes to the database are not seen until a restart.
  static const std::unordered_set<std::string> kNames = ZoneNames();
  return !name.empty() && kNames.contains(std::string(name));
}

}  // namespace glimpsor::server
