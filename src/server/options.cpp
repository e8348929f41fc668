#include "src/server/options.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "lib/core/text.hpp"
#include "src/config/config.hpp"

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

// The most entries of a selector list, and of a list of URL patterns; the longest URL pattern;
// the largest style sheet and script.
constexpr std::size_t kMaxSelectors = 32;
constexpr std::size_t kMaxUrlPatterns = 64;
constexpr std::size_t kMaxUrlPattern = 2048;
constexpr std::size_t kMaxSourceText = 64 * 1024;

// A JSON array of at most `most` distinct-or-not strings, each of 1 to `longest` bytes and, when
// `words` is not empty, one of them. Read from a JSON body only.
Parameter StringList(std::string_view name, std::string_view description, std::size_t most,
                     std::size_t longest, std::vector<std::string_view> words,
                     std::vector<std::string> pool::PageEdits::*field) {
  Json items{{"type", "string"}, {"minLength", 1}, {"maxLength", longest}};
  if (!words.empty()) items = Json{{"type", "string"}, {"enum", words}};
  Parameter p{name, description,
              Json{{"type", "array"}, {"maxItems", most}, {"items", std::move(items)}},
              [](std::string_view, CaptureOptions&) { return false; }};
  p.in_query = false;
  p.read_json = [most, longest, words = std::move(words), field](const core::Json& v,
                                                                 CaptureOptions& o) -> std::string {
    if (!v.is_array()) return "not a list of strings";
    if (v.size() > most) return "more than " + std::to_string(most) + " entries";
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return "not a list of strings";
      const auto& text = item.get_ref<const std::string&>();
      if (text.empty() || text.size() > longest) {
        return "an entry of 1 to " + std::to_string(longest) + " characters is needed, not " +
               std::to_string(text.size());
      }
      if (!words.empty() && std::find(words.begin(), words.end(), text) == words.end()) {
        return CutCharacters(text, kEchoedCharacters);
      }
      out.push_back(text);
    }
    o.edits.*field = std::move(out);
    return "";
  };
  return p;
}

// A boolean word, as Boolean reads it, into a page edit.
Parameter EditFlag(std::string_view name, std::string_view description,
                   bool pool::PageEdits::*field) {
  return {name, description, Json{{"type", "boolean"}},
          [field](std::string_view v, CaptureOptions& o) {
            auto b = core::ParseBool(v);
            if (!b) return false;
            o.edits.*field = *b;
            return true;
          }};
}

// A text of 1 to kMaxSourceText bytes (a style sheet, a script). Read from a JSON body only.
Parameter SourceText(std::string_view name, std::string_view description,
                     std::string pool::PageEdits::*field) {
  Parameter p{name, description,
              Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxSourceText}},
              [](std::string_view, CaptureOptions&) { return false; }};
  p.in_query = false;
  p.read_json = [field](const core::Json& v, CaptureOptions& o) -> std::string {
    if (!v.is_string()) return "not a string";
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxSourceText) {
      return "a text of 1 to " + std::to_string(kMaxSourceText) + " bytes is needed, not " +
             std::to_string(text.size());
    }
    o.edits.*field = text;
    return "";
  };
  return p;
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
  p.push_back(StringList("hide_selectors",
                         "CSS selectors whose elements are made invisible, their layout kept "
                         "(at most 32, each at most 256 characters).",
                         kMaxSelectors, static_cast<std::size_t>(kMaxSelector), {},
                         &pool::PageEdits::hide_selectors));
  p.push_back(StringList("remove_selectors",
                         "CSS selectors whose elements are taken out of the layout (at most 32, "
                         "each at most 256 characters).",
                         kMaxSelectors, static_cast<std::size_t>(kMaxSelector), {},
                         &pool::PageEdits::remove_selectors));
  p.push_back(Parameter{"click",
                        "A CSS selector clicked once its element is visible, after the page has "
                        "loaded; the page then settles again.",
                        Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxSelector}},
                        [](std::string_view v, CaptureOptions& o) {
                          if (v.empty() || v.size() > static_cast<std::size_t>(kMaxSelector)) {
                            return false;
                          }
                          o.edits.click = std::string(v);
                          return true;
                        }});
  p.push_back(SourceText("css",
                         "A style sheet added to the page once it has loaded (at most 64 KiB).",
                         &pool::PageEdits::css));
  p.push_back(SourceText("script",
                         "JavaScript run in the page once it has loaded, as the page's own "
                         "scripts run; a promise its last expression gives is awaited (at most "
                         "64 KiB). An exception fails the capture.",
                         &pool::PageEdits::script));
  p.push_back(
      StringList("block_resources", "Resource types the page may not load.", 8, 16,
                 {"image", "media", "font", "stylesheet", "script", "xhr", "websocket", "other"},
                 &pool::PageEdits::block_resources));
  p.push_back(StringList("block_urls",
                         "URL patterns the page may not load, '*' matching any run of characters "
                         "(at most 64, each at most 2048 characters).",
                         kMaxUrlPatterns, kMaxUrlPattern, {}, &pool::PageEdits::block_urls));
  p.push_back(EditFlag("block_cookie_banners",
                       "Answer cookie consent banners with a rejection where the consent manager "
                       "offers one, else hide them, leaving the page scrollable.",
                       &pool::PageEdits::block_cookie_banners));
  return p;
}

errors::Err Invalid(std::string message, std::source_location where) {
  return errors::Share(errors::New(errors::ErrInvalidParameter, std::move(message), where));
}

}  // namespace

const std::vector<Parameter>& CaptureParameters() {
  static const std::vector<Parameter> kParameters = MakeParameters();
  return kParameters;
}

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
  for (const Parameter& p : CaptureParameters()) {
    if (!p.in_query) continue;
    const std::string* value = first(p.name);
    if (value && !p.read(*value, request.options)) {
      return Invalid(
          "invalid " + std::string(p.name) + ": " + CutCharacters(*value, kEchoedCharacters),
          where);
    }
  }
  return request;
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const Query& query,
                                                         const config::Settings& settings,
                                                         std::source_location where) {
  auto request = ParseCaptureRequest(query, where);
  if (!request) return request;
  const CaptureOptions& o = request->options;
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

}  // namespace glimpsor::server
