#include "src/server/options.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "lib/core/text.hpp"
#include "src/config/config.hpp"
#include "src/server/devices.hpp"
#include "src/server/target_context.hpp"

namespace glimpsor::server {
namespace {

using pool::CaptureOptions;
using Json = core::OrderedJson;

// How many characters of a refused value the error message repeats.
constexpr std::size_t kEchoedCharacters = 64;
// The longest selector taken: enough for any real one, and a bound on what the page evaluates.
constexpr std::int64_t kMaxSelector = 256;
// The largest side of a webp picture.
constexpr std::int64_t kMaxWebpSide = 16383;

// Only web pages are captured: an absolute http or https address with a host (and, if given, a
// numeric port). Anything else (file:, data:, javascript:, chrome:, about:, relative references)
// would let a client read local files or drive the browser.
bool WebTarget(const std::string& target) {
  if (target.empty()) return false;
  auto u = boost::urls::parse_uri_reference(target);
  if (!u || !u->has_scheme()) return false;
  std::string scheme = core::Lower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  // What follows the authority must be a path: "http://h:80x/" is not port 80 and path "x/".
  if (!u->encoded_path().empty() && u->encoded_path().front() != '/') return false;
  if (u->has_port()) {
    std::string_view port = u->port();
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return false;
  }
  return true;
}

// An integer from `min` to `max`, written in base 10 with nothing around it.
Parameter Integer(std::string_view name, std::string_view description, std::int64_t min,
                  std::int64_t max, void (*set)(CaptureOptions&, std::int64_t)) {
  return {name, description, Json{{"type", "integer"}, {"minimum", min}, {"maximum", max}},
          [min, max, set](std::string_view v, CaptureOptions& o) {
            auto n = config::ParseInt(v);
            if (!n || *n < min || *n > max) return false;
            set(o, *n);
            return true;
          }};
}

// A finite decimal number from `min` to `max` ("1.5", "2"); no NaN, infinity or hexadecimal.
Parameter Number(std::string_view name, std::string_view description, double min, double max,
                 void (*set)(CaptureOptions&, double)) {
  return {name, description, Json{{"type", "number"}, {"minimum", min}, {"maximum", max}},
          [min, max, set](std::string_view v, CaptureOptions& o) {
            double d = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return false;
            if (!std::isfinite(d) || d < min || d > max) return false;
            set(o, d);
            return true;
          }};
}

// One of the boolean words the settings take ("1", "t", "true", "0", "f", "false", …).
Parameter Boolean(std::string_view name, std::string_view description,
                  bool CaptureOptions::*field) {
  return {name, description, Json{{"type", "boolean"}},
          [field](std::string_view v, CaptureOptions& o) {
            auto b = core::ParseBool(v);
            if (!b) return false;
            o.*field = *b;
            return true;
          }};
}

// A CSS selector of 1 to kMaxSelector bytes. What it may contain is the browser's business: it is
// handed to the page as a string value, never as code.
Parameter Selector(std::string_view name, std::string_view description,
                   std::string CaptureOptions::*field) {
  return {name, description,
          Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxSelector}},
          [field](std::string_view v, CaptureOptions& o) {
            if (v.empty() || v.size() > static_cast<std::size_t>(kMaxSelector)) return false;
            o.*field = std::string(v);
            return true;
          }};
}

// One of `words`, each standing for the value of the same index in `values`.
template <class T>
Parameter Choice(std::string_view name, std::string_view description,
                 std::vector<std::pair<std::string_view, T>> choices, T CaptureOptions::*field) {
  Json words = Json::array();
  for (const auto& [word, value] : choices)
    words.push_back(word);
  return {name, description, Json{{"type", "string"}, {"enum", std::move(words)}},
          [choices = std::move(choices), field](std::string_view v, CaptureOptions& o) {
            for (const auto& [word, value] : choices) {
              if (v == word) {
                o.*field = value;
                return true;
              }
            }
            return false;
          }};
}

// A member of the target's context read from text (the query's or a JSON string): valid when
// `valid` says so.
Parameter TargetText(std::string_view name, std::string_view description, Json schema,
                     bool (*valid)(std::string_view), std::string pool::TargetContext::*field) {
  return {name, description, std::move(schema),
          [valid, field](std::string_view v, CaptureOptions& o) {
            if (!valid(v)) return false;
            o.target.*field = std::string(v);
            return true;
          }};
}

Parameter TargetFlag(std::string_view name, std::string_view description,
                     bool pool::TargetContext::*field) {
  return {name, description, Json{{"type", "boolean"}},
          [field](std::string_view v, CaptureOptions& o) {
            auto b = core::ParseBool(v);
            if (!b) return false;
            o.target.*field = *b;
            return true;
          }};
}

// A secret member a JSON body alone carries, read by `reader` (target_context.hpp).
Parameter JsonSecret(std::string_view name, std::string_view description, Json schema,
                     std::string (*reader)(const core::Json&, pool::TargetContext&)) {
  return {name,
          description,
          std::move(schema),
          [](std::string_view, CaptureOptions&) { return false; },
          /*in_query=*/false,
          /*secret=*/true,
          [reader](const core::Json& v, CaptureOptions& o) { return reader(v, o.target); }};
}

// `device`: the row of devices.hpp, applied before every other option.
Parameter DeviceParameter() {
  Json names = Json::array();
  for (const Device& d : Devices())
    names.push_back(d.name);
  Parameter p{"device",
              "Capture as this device (GET /devices lists them): its viewport, scale, mobile and "
              "touch emulation and user agent; options given explicitly override these.",
              Json{{"type", "string"}, {"enum", std::move(names)}},
              [](std::string_view v, CaptureOptions& o) {
                const Device* d = FindDevice(v);
                if (!d) return false;
                o.width = d->width;
                o.height = d->height;
                o.scale = d->scale;
                o.target.mobile = d->mobile;
                o.target.touch = d->touch;
                o.target.user_agent = std::string(d->user_agent);
                return true;
              }};
  p.preset = true;
  return p;
}

Json HeadersSchema() {
  return Json{{"type", "object"},
              {"maxProperties", kMaxHeaders},
              {"propertyNames", Json{{"pattern", "^[!#$%&'*+.^_`|~0-9A-Za-z-]{1,256}$"}}},
              {"additionalProperties", Json{{"type", "string"}, {"maxLength", kMaxHeaderValue}}}};
}

Json CookiesSchema() {
  Json cookie{
      {"type", "object"},
      {"required", Json::array({"name", "value"})},
      {"additionalProperties", false},
      {"properties",
       Json{{"name", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 256}}},
            {"value", Json{{"type", "string"}, {"maxLength", 4096}}},
            {"domain", Json{{"type", "string"},
                            {"description", "Default: the target's host."},
                            {"maxLength", 253}}},
            {"path", Json{{"type", "string"}, {"pattern", "^/"}, {"maxLength", 1024}}},
            {"secure", Json{{"type", "boolean"}}},
            {"http_only", Json{{"type", "boolean"}}},
            {"same_site",
             Json{{"type", "string"}, {"enum", Json::array({"Strict", "Lax", "None"})}}},
            {"expires", Json{{"type", "number"},
                             {"minimum", 0},
                             {"description", "Unix seconds; absent: a session cookie."}}}}}};
  return Json{{"type", "array"}, {"maxItems", kMaxCookies}, {"items", std::move(cookie)}};
}

Json LoginSchema() {
  return Json{{"type", "object"},
              {"required", Json::array({"username", "password"})},
              {"additionalProperties", false},
              {"properties", Json{{"username", Json{{"type", "string"}, {"maxLength", 1024}}},
                                  {"password", Json{{"type", "string"}, {"maxLength", 1024}}}}}};
}

std::vector<Parameter> MakeParameters() {
  using pool::ColorScheme;
  using pool::ImageFormat;
  using pool::Media;
  using pool::WaitUntil;
  std::vector<Parameter> p;
  p.push_back(Integer("width", "Viewport width in CSS pixels (default: the service's setting).",
                      100, 3840, [](CaptureOptions& o, std::int64_t v) { o.width = v; }));
  p.push_back(Integer("height", "Viewport height in CSS pixels (default: the service's setting).",
                      100, 4096, [](CaptureOptions& o, std::int64_t v) { o.height = v; }));
  p.push_back(Number("scale", "Device scale factor: the image has this many times the pixels.", 1,
                     3, [](CaptureOptions& o, double v) { o.scale = v; }));
  p.push_back(Boolean("full_page",
                      "Capture the whole document (its scroll size), cut at the service's width "
                      "and height limits.",
                      &CaptureOptions::full_page));
  p.push_back(Selector("selector",
                       "Capture the first element matching this CSS selector, once it is visible, "
                       "instead of the page's content element.",
                       &CaptureOptions::selector));
  p.push_back(Selector("wait_for",
                       "Before the capture, wait until an element matching this CSS selector is "
                       "visible.",
                       &CaptureOptions::wait_for));
  p.push_back(Integer(
      "delay", "Milliseconds to wait after the page is ready, before the capture.", 0, 10000,
      [](CaptureOptions& o, std::int64_t v) { o.delay = std::chrono::milliseconds(v); }));
  p.push_back(Choice<ImageFormat>(
      "format", "Image format; the response's Content-Type follows.",
      {{"png", ImageFormat::Png}, {"jpeg", ImageFormat::Jpeg}, {"webp", ImageFormat::Webp}},
      &CaptureOptions::format));
  p.push_back(Integer("quality", "Encoding quality of jpeg and webp images (default 80).", 1, 100,
                      [](CaptureOptions& o, std::int64_t v) { o.quality = static_cast<int>(v); }));
  p.push_back(Boolean("omit_background",
                      "Transparent instead of white where the page paints no background (png "
                      "and webp).",
                      &CaptureOptions::omit_background));
  p.push_back(Choice<Media>("media", "Emulated CSS media type.",
                            {{"screen", Media::Screen}, {"print", Media::Print}},
                            &CaptureOptions::media));
  p.push_back(Choice<ColorScheme>("color_scheme", "Emulated prefers-color-scheme.",
                                  {{"light", ColorScheme::Light}, {"dark", ColorScheme::Dark}},
                                  &CaptureOptions::color_scheme));
  p.push_back(Choice<WaitUntil>(
      "wait_until",
      "When the picture is taken: settled (the default: requests done and quiet, web fonts "
      "loaded, finite animations at their end, within the service's settle limit), load (at the "
      "load event) or networkidle (settled, and no request at all for 500 ms).",
      {{"settled", WaitUntil::Settled},
       {"load", WaitUntil::Load},
       {"networkidle", WaitUntil::NetworkIdle}},
      &CaptureOptions::wait_until));
  p.push_back(Boolean("scroll_page",
                      "Before the capture, scroll through the page one viewport at a time, "
                      "waiting at each step for what comes into view, then back to the top.",
                      &CaptureOptions::scroll_page));
  p.push_back(Boolean("fail_on_status",
                      "Answer 502 instead of a picture when the page's document answers with a "
                      "4xx or 5xx status.",
                      &CaptureOptions::fail_on_status));
  // Who the target is shown to (target_context.hpp, devices.hpp).
  p.push_back(JsonSecret("headers",
                         "Headers sent with every request to the target's origin (of url, or of "
                         "base_url), never to another origin: an object of names to values (JSON "
                         "body only; secret).",
                         HeadersSchema(), &ReadHeaders));
  p.push_back(JsonSecret("cookies",
                         "Cookies set before the page is loaded: an array of {name, value, "
                         "domain, path, secure, http_only, same_site, expires} (JSON body only; "
                         "secret).",
                         CookiesSchema(), &ReadCookies));
  p.push_back(JsonSecret("authenticate",
                         "The answer to the target's HTTP authentication challenge (Basic or "
                         "Digest), for its origin only: {username, password} (JSON body only; "
                         "secret).",
                         LoginSchema(), &ReadLogin));
  p.push_back(TargetText("user_agent",
                         "The user agent of every request and of navigator.userAgent.",
                         Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxUserAgent}},
                         &ValidUserAgent, &pool::TargetContext::user_agent));
  p.push_back(TargetText("locale",
                         "A BCP 47 language tag (de-DE): Accept-Language, navigator.language and "
                         "the page's Intl defaults.",
                         Json{{"type", "string"},
                              {"minLength", 2},
                              {"maxLength", 64},
                              {"examples", Json::array({"de-DE", "en", "zh-Hant-TW"})}},
                         &ValidLocale, &pool::TargetContext::locale));
  p.push_back(TargetText("timezone", "An IANA time zone name (Asia/Tokyo): the page's time zone.",
                         Json{{"type", "string"},
                              {"minLength", 1},
                              {"maxLength", 64},
                              {"examples", Json::array({"Asia/Tokyo", "UTC"})}},
                         &ValidTimeZone, &pool::TargetContext::timezone));
  p.push_back(DeviceParameter());
  p.push_back(TargetFlag("mobile", "Emulate a mobile viewport (meta viewport, overlay scrollbars).",
                         &pool::TargetContext::mobile));
  p.push_back(TargetFlag("touch", "Emulate touch events.", &pool::TargetContext::touch));
  return p;
}

// What a JSON body names besides the rows.
std::vector<Parameter> MakeTargetMembers() {
  Parameter url{"url", "The page to capture: an http or https address.",
                Json{{"type", "string"}, {"format", "uri"}}, nullptr};
  Parameter html{"html",
                 "The document to capture, as its text, instead of url (JSON body only; secret).",
                 Json{{"type", "string"}, {"minLength", 1}}, nullptr};
  html.in_query = false;
  html.secret = true;
  Parameter base{"base_url",
                 "With html: the http or https address the document is loaded at, which its "
                 "relative links resolve against and its subresources are checked for (JSON body "
                 "only).",
                 Json{{"type", "string"}, {"format", "uri"}}, nullptr};
  base.in_query = false;
  return {std::move(url), std::move(html), std::move(base)};
}

errors::Err Invalid(std::string message, std::source_location where) {
  return errors::Share(errors::New(errors::ErrInvalidParameter, std::move(message), where));
}

// What an error repeats of a refused value: the value, cut, unless the row is secret.
std::string Echoed(const Parameter& p, std::string_view value) {
  return p.secret ? std::string("not a valid value") : CutCharacters(value, kEchoedCharacters);
}

// Whether a JSON body may name `name`.
bool Named(std::string_view name);

// Reads one member of a JSON body into `options`; "" when valid, else the reason.
std::string ReadMember(const Parameter& p, const core::Json& value, CaptureOptions& options) {
  if (p.read_json) return p.read_json(value, options);
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number() || value.is_boolean()) {
    text = value.dump();
  } else {
    return p.secret ? "must be a string, a number or a boolean"
                    : CutCharacters(value.dump(), kEchoedCharacters);
  }
  return p.read(text, options) ? std::string() : Echoed(p, text);
}

errors::Result<pool::CaptureRequest> Bounded(pool::CaptureRequest request,
                                             const config::Settings& settings,
                                             std::source_location where);

// What a document sent without a base address asks for in vain: its headers and login are for
// the target's origin, and a cookie's default domain is the target's host, and it has neither.
std::string WithoutOrigin(const pool::CaptureRequest& r) {
  if (!r.url.empty()) return "";
  const pool::TargetContext& t = r.options.target;
  if (!t.headers.empty()) return "invalid headers: a document without base_url has no origin";
  if (t.authenticate) return "invalid authenticate: a document without base_url has no origin";
  for (std::size_t i = 0; i < t.cookies.size(); ++i) {
    if (t.cookies[i].domain.empty()) {
      return "invalid cookies: cookie " + std::to_string(i + 1) + " (" +
             CutCharacters(t.cookies[i].name, kEchoedCharacters) +
             ") needs a domain: a document without base_url has no host";
    }
  }
  return "";
}

}  // namespace

const std::vector<Parameter>& CaptureParameters() {
  static const std::vector<Parameter> kParameters = MakeParameters();
  return kParameters;
}

namespace {

bool Named(std::string_view name) {
  for (const auto* table : {&CaptureParameters(), &TargetMembers()}) {
    for (const Parameter& p : *table) {
      if (p.name == name) return true;
    }
  }
  return false;
}

}  // namespace

std::string CutCharacters(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const Query& query,
                                                         std::source_location where) {
  auto first = [&](std::string_view name) -> const std::string* {
    auto it = query.find(std::string(name));
    return it == query.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  pool::CaptureRequest request;
  if (const std::string* url = first("url")) request.url = *url;
  if (!WebTarget(request.url)) {
    return Invalid("invalid target url: " + core::WithoutUserinfo(request.url), where);
  }
  for (bool presets : {true, false}) {
    for (const Parameter& p : CaptureParameters()) {
      if (!p.in_query || p.preset != presets) continue;
      const std::string* value = first(p.name);
      if (value && !p.read(*value, request.options)) {
        return Invalid("invalid " + std::string(p.name) + ": " + Echoed(p, *value), where);
      }
    }
  }
  return request;
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const Query& query,
                                                         const config::Settings& settings,
                                                         std::source_location where) {
  auto request = ParseCaptureRequest(query, where);
  if (!request) return request;
  return Bounded(*std::move(request), settings, where);
}

const std::vector<Parameter>& TargetMembers() {
  static const std::vector<Parameter> kMembers = MakeTargetMembers();
  return kMembers;
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const core::Json& body,
                                                         const config::Settings& settings,
                                                         std::source_location where) {
  if (!body.is_object()) return Invalid("invalid JSON body: not an object", where);
  for (const auto& [name, value] : body.items()) {
    if (!Named(name)) {
      return Invalid("unknown member: " + CutCharacters(name, kEchoedCharacters), where);
    }
  }
  pool::CaptureRequest request;
  const auto url = body.find("url");
  const auto html = body.find("html");
  const auto base = body.find("base_url");
  if (url != body.end() && html != body.end()) {
    return Invalid("url and html exclude each other", where);
  }
  if (url == body.end() && html == body.end()) return Invalid("missing member: url or html", where);
  if (url != body.end()) {
    if (base != body.end()) return Invalid("invalid base_url: only with html", where);
    request.url = url->is_string() ? url->get<std::string>() : std::string();
    if (!WebTarget(request.url)) {
      return Invalid("invalid target url: " + (url->is_string()
                                                   ? core::WithoutUserinfo(request.url)
                                                   : CutCharacters(url->dump(), kEchoedCharacters)),
                     where);
    }
  } else {
    if (!html->is_string() || html->get_ref<const std::string&>().empty()) {
      return Invalid("invalid html: must be a string, the document's text", where);
    }
    request.html = html->get<std::string>();
    if (base != body.end()) {
      request.url = base->is_string() ? base->get<std::string>() : std::string();
      if (!WebTarget(request.url)) {
        return Invalid(
            "invalid base_url: " +
                CutCharacters(base->is_string() ? core::WithoutUserinfo(request.url) : base->dump(),
                              kEchoedCharacters),
            where);
      }
    }
  }
  for (bool presets : {true, false}) {
    for (const Parameter& p : CaptureParameters()) {
      if (p.preset != presets) continue;
      const auto it = body.find(std::string(p.name));
      if (it == body.end()) continue;
      if (std::string reason = ReadMember(p, *it, request.options); !reason.empty()) {
        return Invalid("invalid " + std::string(p.name) + ": " + reason, where);
      }
    }
  }
  if (std::string reason = WithoutOrigin(request); !reason.empty()) return Invalid(reason, where);
  return Bounded(std::move(request), settings, where);
}

namespace {

// The capture request within what `settings` bound: its viewport's device pixels within the
// pixel budget and, for webp, its sides within the format's limit.
errors::Result<pool::CaptureRequest> Bounded(pool::CaptureRequest request,
                                             const config::Settings& settings,
                                             std::source_location where) {
  const CaptureOptions& o = request.options;
  const double scale = o.scale.value_or(1.0);
  const auto w = static_cast<std::int64_t>(
      std::llround(static_cast<double>(o.width.value_or(settings.chromium_width)) * scale));
  const auto h = static_cast<std::int64_t>(
      std::llround(static_cast<double>(o.height.value_or(settings.chromium_height)) * scale));
  if (w * h > settings.max_capture_pixels) {
    return Invalid("invalid viewport: " + std::to_string(w) + "x" + std::to_string(h) +
                       " device pixels exceed the limit of " +
                       std::to_string(settings.max_capture_pixels),
                   where);
  }
  if (o.format == pool::ImageFormat::Webp && (w > kMaxWebpSide || h > kMaxWebpSide)) {
    return Invalid("invalid viewport: webp pictures are at most " + std::to_string(kMaxWebpSide) +
                       " pixels a side, the viewport is " + std::to_string(w) + "x" +
                       std::to_string(h),
                   where);
  }
  return request;
}

}  // namespace

}  // namespace glimpsor::server
