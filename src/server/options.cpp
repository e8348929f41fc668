/*
 * Turns a capture request, given as query parameters or as a JSON body, into a checked
 * pool::CaptureRequest, or into an InvalidParameter error that says what was refused. A table of
 * rows drives both forms: a row pairs a name and a published schema with a reader that checks a
 * value and stores it in the options. Both parsers settle the target address first, then apply the
 * preset rows and then the others, and stop at the first refusal. The overloads that take settings
 * end in Bounded, which checks the options against each other and against the service's limits;
 * the query overload without settings leaves those checks out. The tables are built on first use
 * and then shared as constants, so their readers keep no state between requests.
 */
#include "src/server/options.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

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
  // A request without an address arrives here as an empty string and is refused like any other bad
  // one.
  if (target.empty()) return false;
  // This parser also accepts relative references such as "page.html", so the test for a scheme has
  // to follow.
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
  // The bounds go into the schema and into the reader from the same arguments, so the document and
  // the check agree. Since `set` is a plain function pointer, the lambdas passed for it must
  // capture nothing.
  return {name, description, Json{{"type", "integer"}, {"minimum", min}, {"maximum", max}},
          [min, max, set](std::string_view v, CaptureOptions& o) {
            auto n = config::ParseInt(v);
            // The option is stored only after this test, so a refused value leaves the options as
            // they were.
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
            // The whole text has to be consumed: "1.5x" stops at the x, and "0x10" is read as 0
            // and stops there too.
            if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return false;
            // std::from_chars accepts the words "inf" and "nan", and comparisons with NaN are
            // false, so the range test alone would let NaN through.
            if (!std::isfinite(d) || d < min || d > max) return false;
            set(o, d);
            return true;
          }};
}

// One of the boolean words the settings take ("1", "t", "true", "0", "f", "false", …), set where
// `at` points in the options.
Parameter BooleanAt(std::string_view name, std::string_view description,
                    std::function<bool&(CaptureOptions&)> at) {
  // The target is found through a function that returns a reference, so one reader serves members
  // of the options and of the structures nested in them.
  return {name, description, Json{{"type", "boolean"}},
          [at = std::move(at)](std::string_view v, CaptureOptions& o) {
            auto b = core::ParseBool(v);
            if (!b) return false;
            at(o) = *b;
            return true;
          }};
}

Parameter Boolean(std::string_view name, std::string_view description,
                  bool CaptureOptions::*field) {
  // The explicit bool& return type is required: without it the lambda would return a copy, which
  // cannot be bound as the reference that BooleanAt assigns through.
  return BooleanAt(name, description, [field](CaptureOptions& o) -> bool& { return o.*field; });
}

// A CSS selector of 1 to kMaxSelector bytes. What it may contain is the browser's business: it is
// handed to the page as a string value, never as code.
Parameter Selector(std::string_view name, std::string_view description,
                   std::string CaptureOptions::*field) {
  return {name, description,
          Json{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxSelector}},
          [field](std::string_view v, CaptureOptions& o) {
            // The limit counts bytes, so 256 ASCII characters pass, while a letter such as "é"
            // uses up two.
            if (v.empty() || v.size() > static_cast<std::size_t>(kMaxSelector)) return false;
            // The text is copied because the view may not outlive the call: ReadMember passes one
            // of a local string.
            o.*field = std::string(v);
            return true;
          }};
}

// One of `words`, each standing for the value of the same index in `values`.
template <class T>
Parameter Choice(std::string_view name, std::string_view description,
                 std::vector<std::pair<std::string_view, T>> choices, T CaptureOptions::*field) {
  // The words for the schema are gathered before `choices` is moved into the reader below. The
  // views in `choices` are kept for the life of the table, so they have to refer to string
  // literals or other lasting storage.
  Json words = Json::array();
  for (const auto& [word, value] : choices)
    words.push_back(word);
  return {name, description, Json{{"type", "string"}, {"enum", std::move(words)}},
          [choices = std::move(choices), field](std::string_view v, CaptureOptions& o) {
            for (const auto& [word, value] : choices) {
              // The comparison is exact, so "png" is taken and "PNG" is refused.
              if (v == word) {
                o.*field = value;
                return true;
              }
            }
            return false;
          }};
}

// The printing options (format=pdf). Lengths are written with their unit and kept in inches,
// as the printer takes them.

// The paper sizes by name, in inches (portrait).
struct Paper {
  std::string_view name;
  double width;
  double height;
};
// The sides are rounded to two decimals, so a named size and the same size in millimetres differ
// slightly: a4 is 8.27 wide, while "210mm" gives 210 / 25.4, about 8.268. The order here is the
// order in the published list of names.
constexpr Paper kPapers[] = {{"a3", 11.69, 16.54}, {"a4", 8.27, 11.69}, {"a5", 5.83, 8.27},
                             {"letter", 8.5, 11},  {"legal", 8.5, 14},  {"tabloid", 11, 17}};
// The paper's sides, and at most half of them for a margin.
constexpr double kMinPaper = 1, kMaxPaper = 200;
// The longest page range list and the most ranges in it, and the highest page number taken.
constexpr std::size_t kMaxPageRanges = 100;
constexpr std::int64_t kMaxPageNumber = 100'000;
// The longest header or footer template, in bytes.
constexpr std::size_t kMaxTemplate = 64 << 10;

// A length with its unit ("210mm", "21cm", "8.5in", "595pt", "794px"), in inches; a bare "0"
// only when `zero` is allowed. No sign, exponent, NaN or infinity.
std::optional<double> Inches(std::string_view v, bool zero) {
  if (zero && v == "0") return 0.0;
  // Each factor is inches per unit: "595pt" is 595 / 72, about 8.26, and "794px" is 794 / 96,
  // about 8.27. No unit ends with another, so at most one row can match.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"mm", 1 / 25.4}, {"cm", 1 / 2.54}, {"in", 1.0}, {"pt", 1 / 72.0}, {"px", 1 / 96.0}};
  for (const auto& [unit, per] : kUnits) {
    // A text no longer than the unit has no number in front of it, so a bare "mm" matches nothing
    // and falls through to nullopt. This also ensures that `number` below is not empty when its
    // last character is read.
    if (v.size() <= unit.size() || !v.ends_with(unit)) continue;
    const std::string_view number = v.substr(0, v.size() - unit.size());
    // Restricting the characters shuts out signs and exponents, which std::from_chars would partly
    // accept. A trailing point, as in "5.mm", is refused too, while ".5in" is fine.
    if (number.find_first_not_of("0123456789.") != std::string_view::npos || number.back() == '.') {
      return std::nullopt;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    // Text such as "1.2.3mm" gets past the character test; parsing stops at the second point, and
    // the comparison of `end` catches it.
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(d)) {
      return std::nullopt;
    }
    return d * per;
  }
  return std::nullopt;
}

// Goes into the published schema only; Inches is what decides at run time. It covers the written
// form, since a pattern cannot express the range in inches.
const char* const kLengthPattern = "^(0|[0-9]*\\.?[0-9]+(mm|cm|in|pt|px))$";

// A length from `min` to `max` inches (zero allowed when `min` is 0), set by `set`.
Parameter Length(std::string_view name, std::string_view description, double min, double max,
                 void (*set)(pool::PdfOptions&, double)) {
  return {name, description, Json{{"type", "string"}, {"pattern", kLengthPattern}},
          [min, max, set](std::string_view v, CaptureOptions& o) {
            // A lower bound of 0 is what permits a bare "0", so the margins take it and the
            // paper's sides do not. "0mm" for a paper side is parsed, but then fails the range
            // test.
            auto inches = Inches(v, min == 0);
            // A hair's tolerance: 200in written as 5080mm is 200 within rounding.
            if (!inches || *inches < min - 1e-9 || *inches > max + 1e-9) return false;
            set(o.pdf, *inches);
            return true;
          }};
}

// A member of the target's context read from text (the query's or a JSON string): valid when
// `valid` says so.
Parameter TargetText(std::string_view name, std::string_view description, Json schema,
                     bool (*valid)(std::string_view), std::string pool::TargetContext::*field) {
  return {name, description, std::move(schema),
          [valid, field](std::string_view v, CaptureOptions& o) {
            // The check comes before the assignment, so a refused text does not replace one that a
            // device has already set.
            if (!valid(v)) return false;
            o.target.*field = std::string(v);
            return true;
          }};
}

Parameter PdfBoolean(std::string_view name, std::string_view description,
                     bool pool::PdfOptions::*field) {
  return BooleanAt(name, description, [field](CaptureOptions& o) -> bool& { return o.pdf.*field; });
}

// A page number of a range: 1 to kMaxPageNumber, digits only.
std::optional<std::int64_t> PageNumber(std::string_view v) {
  // The digit test comes first, so a sign or a blank within the number is refused whatever
  // ParseInt would make of it.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto n = config::ParseInt(v);
  if (!n || *n < 1 || *n > kMaxPageNumber) return std::nullopt;
  return n;
}

// "1-5, 8, 11-13" or "3-" (page 3 to the end) in the one form the printer and the key take
// ("1-5,8,11-13"); nullopt for a range that ends before it starts, page 0, anything but digits,
// or more than kMaxPageRanges ranges.
std::optional<std::string> PageRanges(std::string_view v) {
  // Takes one range per turn and appends its cleaned form. For "1-5, 8" the first turn writes
  // "1-5", the second trims " 8" and makes it "1-5,8", and with no comma left the text is
  // returned. Blanks and leading zeros vanish, so "01 - 5" becomes "1-5", but the order of the
  // ranges and any repeats are kept.
  std::string out;
  std::size_t ranges = 0;
  while (true) {
    const std::size_t comma = v.find(',');
    const std::string_view range = core::TrimBlanks(v.substr(0, comma));
    // Counting before parsing bounds the work and the length of the result: the 101st range ends
    // the call.
    if (++ranges > kMaxPageRanges) return std::nullopt;
    const std::size_t dash = range.find('-');
    // Without a dash the substring is the whole range. An empty first number is refused, which
    // covers "-5", two commas in a row and a comma at the end.
    const auto first = PageNumber(core::TrimBlanks(range.substr(0, dash)));
    if (!first) return std::nullopt;
    if (!out.empty()) out += ',';
    out += std::to_string(*first);
    if (dash != std::string_view::npos) {
      const std::string_view rest = core::TrimBlanks(range.substr(dash + 1));
      out += '-';
      // Nothing after the dash means an open end, and "3-" stays "3-".
      if (!rest.empty()) {
        const auto last = PageNumber(rest);
        // A range of one page, such as "4-4", is allowed; "5-3" is not.
        if (!last || *last < *first) return std::nullopt;
        out += std::to_string(*last);
      }
    }
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

// A header or footer template: HTML of at most kMaxTemplate bytes, from a JSON body only.
Parameter Template(std::string_view name, std::string_view description,
                   std::string pool::PdfOptions::*field) {
  Parameter p{name, description,
              Json{{"type", "string"}, {"maxLength", static_cast<std::int64_t>(kMaxTemplate)}},
              [field](std::string_view v, CaptureOptions& o) {
                // An empty template is accepted here, unlike an empty style sheet or script.
                if (v.size() > kMaxTemplate) return false;
                o.pdf.*field = std::string(v);
                return true;
              }};
  // Keeps the row out of the query twice over: the query parser skips it, and so does the list of
  // query parameters in the API document.
  p.in_query = false;
  // ReadMember prefers this reader to the one above. It insists on a JSON string, where the plain
  // rows would also take a number or a boolean as text, and it reports a length instead of
  // repeating the template.
  p.read_json = [field](const core::Json& v, CaptureOptions& o) -> std::string {
    if (!v.is_string()) return "not a string";
    const std::string& text = v.get_ref<const std::string&>();
    if (text.size() > kMaxTemplate) {
      return "longer than " + std::to_string(kMaxTemplate) + " bytes";
    }
    o.pdf.*field = text;
    return "";
  };
  return p;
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
  // With a fixed set of words the published schema lists them instead of the length bounds. The
  // reader below still applies the length test first, so `longest` has to be at least the length
  // of the longest word.
  if (!words.empty()) items = Json{{"type", "string"}, {"enum", words}};
  // The text reader refuses whatever it is given: a list has no text form, and its values come
  // through read_json.
  Parameter p{name, description,
              Json{{"type", "array"}, {"maxItems", most}, {"items", std::move(items)}},
              [](std::string_view, CaptureOptions&) { return false; }};
  p.in_query = false;
  p.read_json = [most, longest, words = std::move(words), field](const core::Json& v,
                                                                 CaptureOptions& o) -> std::string {
    if (!v.is_array()) return "not a list of strings";
    if (v.size() > most) return "more than " + std::to_string(most) + " entries";
    // The entries are collected in a local list and stored once all of them have passed, so a bad
    // third entry does not leave the first two behind. Repeats and order are kept.
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return "not a list of strings";
      const auto& text = item.get_ref<const std::string&>();
      if (text.empty() || text.size() > longest) {
        return "an entry of 1 to " + std::to_string(longest) + " characters is needed, not " +
               std::to_string(text.size());
      }
      // A word outside the set is repeated in the reason, cut short, because its length alone
      // would not help the client.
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

// The order of these rows is part of their meaning. The parsers walk the table and not the
// request, so a general row has to come before the specific ones that override it: paper before
// paper_width and paper_height, margin before the four single margins.
void AddPdfParameters(std::vector<Parameter>& p) {
  using pool::PdfOptions;
  {
    Json names = Json::array();
    for (const Paper& paper : kPapers)
      names.push_back(paper.name);
    p.push_back({"paper", "pdf: paper size (default a4); paper_width and paper_height override it.",
                 Json{{"type", "string"}, {"enum", std::move(names)}},
                 [](std::string_view v, CaptureOptions& o) {
                   for (const Paper& paper : kPapers) {
                     // A named paper sets both sides at once. With paper=a4 and paper_width=10in,
                     // the width becomes 10 and the height stays 11.69, because the paper_width
                     // row is read later.
                     if (v != paper.name) continue;
                     o.pdf.paper_width = paper.width;
                     o.pdf.paper_height = paper.height;
                     return true;
                   }
                   return false;
                 }});
  }
  p.push_back(Length("paper_width",
                     "pdf: paper width with its unit (210mm, 21cm, 8.5in, 595pt, 794px), 1in to "
                     "200in.",
                     kMinPaper, kMaxPaper, [](PdfOptions& o, double v) { o.paper_width = v; }));
  p.push_back(Length("paper_height", "pdf: paper height with its unit, 1in to 200in.", kMinPaper,
                     kMaxPaper, [](PdfOptions& o, double v) { o.paper_height = v; }));
  // Only the flag is stored here; the width and height keep their portrait meaning, and CheckPdf
  // swaps them when it compares the margins.
  p.push_back(PdfBoolean("landscape", "pdf: the paper turned, its width and height swapped.",
                         &PdfOptions::landscape));
  // The bound here is the widest any paper allows, 100 inches. Half of the paper actually chosen
  // is known only after all rows are read, so CheckPdf tests that. With margin=2cm and
  // margin_top=0 the top margin ends as 0 and the other three as about 0.79 inches.
  p.push_back(Length("margin",
                     "pdf: all four margins (default 1cm), a length with its unit or 0, at most "
                     "half the paper's side.",
                     0, kMaxPaper / 2, [](PdfOptions& o, double v) {
                       o.margin_top = o.margin_right = o.margin_bottom = o.margin_left = v;
                     }));
  p.push_back(Length("margin_top", "pdf: the top margin, instead of margin's.", 0, kMaxPaper / 2,
                     [](PdfOptions& o, double v) { o.margin_top = v; }));
  p.push_back(Length("margin_right", "pdf: the right margin, instead of margin's.", 0,
                     kMaxPaper / 2, [](PdfOptions& o, double v) { o.margin_right = v; }));
  p.push_back(Length("margin_bottom", "pdf: the bottom margin, instead of margin's.", 0,
                     kMaxPaper / 2, [](PdfOptions& o, double v) { o.margin_bottom = v; }));
  p.push_back(Length("margin_left", "pdf: the left margin, instead of margin's.", 0, kMaxPaper / 2,
                     [](PdfOptions& o, double v) { o.margin_left = v; }));
  p.push_back(PdfBoolean("print_background",
                         "pdf: print the page's background colours and images (default true).",
                         &PdfOptions::print_background));
  p.push_back({"page_ranges",
               "pdf: the pages printed, as \"1-5, 8, 11-13\" (\"3-\": from page 3 to the end); "
               "default all.",
               Json{{"type", "string"},
                    {"maxLength", 1024},
                    {"pattern",
                     "^[ \\t]*[0-9]+([ \\t]*-[ \\t]*[0-9]*)?[ \\t]*(,[ \\t]*[0-9]+([ \\t]*-[ "
                     "\\t]*[0-9]*)?[ \\t]*)*$"}},
               [](std::string_view v, CaptureOptions& o) {
                 // The length is bounded before the list is scanned, with the same 1024 as in the
                 // schema.
                 if (v.size() > 1024) return false;
                 auto ranges = PageRanges(v);
                 if (!ranges) return false;
                 // The cleaned form is stored, not the client's text, so requests that differ only
                 // in blanks end up with equal options.
                 o.pdf.page_ranges = std::move(*ranges);
                 return true;
               }});
  p.push_back(Number("pdf_scale", "pdf: scale of the page's rendering, 0.1 to 2.", 0.1, 2,
                     [](CaptureOptions& o, double v) { o.pdf.scale = v; }));
  p.push_back(PdfBoolean("prefer_css_page_size",
                         "pdf: the page's own CSS @page size, where it gives one, over the paper.",
                         &PdfOptions::prefer_css_page_size));
  p.push_back(Template("header_template",
                       "pdf: HTML drawn in the top margin of every page (JSON body only); the "
                       "printer fills the elements of class pageNumber, totalPages, date, title "
                       "and url. Its scripts do not run.",
                       &PdfOptions::header_template));
  p.push_back(Template("footer_template",
                       "pdf: HTML drawn in the bottom margin of every page (JSON body only), as "
                       "header_template.",
                       &PdfOptions::footer_template));
  p.push_back(
      PdfBoolean("tagged", "pdf: an accessible, tagged PDF (default true).", &PdfOptions::tagged));
  p.push_back(PdfBoolean("outline",
                         "pdf: a document outline (bookmarks) from the page's headings; the PDF is "
                         "tagged as well.",
                         &PdfOptions::outline));
}

// A boolean word, as Boolean reads it, into a page edit.
Parameter EditFlag(std::string_view name, std::string_view description,
                   bool pool::PageEdits::*field) {
  return BooleanAt(name, description,
                   [field](CaptureOptions& o) -> bool& { return o.edits.*field; });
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
    // The reason gives the size and not the text, so a style sheet or script is not repeated in an
    // error message.
    if (text.empty() || text.size() > kMaxSourceText) {
      return "a text of 1 to " + std::to_string(kMaxSourceText) + " bytes is needed, not " +
             std::to_string(text.size());
    }
    o.edits.*field = text;
    return "";
  };
  return p;
}

Parameter TargetFlag(std::string_view name, std::string_view description,
                     bool pool::TargetContext::*field) {
  // Takes the same words as Boolean. An explicit false matters here: "mobile=false" switches off
  // what a device row has switched on, since presets are applied first.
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
  // The values are matched to the members of Parameter by position, so a member added or moved
  // there changes what these mean. ReadMember returns the reason given by `reader` as it is,
  // without passing it through Echoed, so `reader` has to keep the secret out of its text.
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
  // The names are taken from the device table, so a device added there appears in the published
  // list and is accepted here without another change.
  Json names = Json::array();
  for (const Device& d : Devices())
    names.push_back(d.name);
  Parameter p{"device",
              "Capture as this device (GET /devices lists them): its viewport, scale, mobile and "
              "touch emulation and user agent; options given explicitly override these.",
              Json{{"type", "string"}, {"enum", std::move(names)}},
              [](std::string_view v, CaptureOptions& o) {
                // The lookup gives a null pointer for an unknown name, and the options are then
                // left untouched.
                const Device* d = FindDevice(v);
                if (!d) return false;
                // These are the same fields that the width, height, scale, mobile, touch and
                // user_agent rows write, which is why this row has to be applied before them.
                o.width = d->width;
                o.height = d->height;
                o.scale = d->scale;
                o.target.mobile = d->mobile;
                o.target.touch = d->touch;
                o.target.user_agent = std::string(d->user_agent);
                return true;
              }};
  // This flag puts the row in the parsers' first pass, so its place in the table does not matter.
  // With width=500 and a device, the device's width is written first and 500 then replaces it,
  // whichever comes first in the request.
  p.preset = true;
  return p;
}

Json HeadersSchema() {
  // This schema is published but not used for checking in the parsers; ReadHeaders decides what is
  // accepted. The count and the value length come from shared constants, while the pattern for
  // names is written here and has to be kept in step by hand.
  return Json{{"type", "object"},
              {"maxProperties", kMaxHeaders},
              {"propertyNames", Json{{"pattern", "^[!#$%&'*+.^_`|~0-9A-Za-z-]{1,256}$"}}},
              {"additionalProperties", Json{{"type", "string"}, {"maxLength", kMaxHeaderValue}}}};
}

Json CookiesSchema() {
  // Name and value are the two members a cookie must have. The default for the domain needs a
  // target with a host, so a document sent without base_url has to give one for each cookie;
  // WithoutOrigin checks that.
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
  // Both members must be present, though the schema sets no minimum length and so allows either to
  // be empty.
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
  // The order of the rows is the order in which the parsers apply them and in which the API
  // document lists them. When two rows of the same pass write one field, the later row wins. A
  // name should appear once in this table and the target table together, since members are looked
  // up by name.
  std::vector<Parameter> p;
  // When no width is given the option stays unset, and Bounded then counts with the width from the
  // settings; the height works in the same way.
  p.push_back(Integer("width", "Viewport width in CSS pixels (default: the service's setting).",
                      100, 3840, [](CaptureOptions& o, std::int64_t v) { o.width = v; }));
  p.push_back(Integer("height", "Viewport height in CSS pixels (default: the service's setting).",
                      100, 4096, [](CaptureOptions& o, std::int64_t v) { o.height = v; }));
  // An unset scale counts as 1 in Bounded. Being unset also matters in CheckPdf, which refuses a
  // scale for pdf as soon as one is present, even if it is 1.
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
      "format",
      "Image format, or pdf for the page printed as a document; the response's Content-Type "
      "follows.",
      {{"png", ImageFormat::Png},
       {"jpeg", ImageFormat::Jpeg},
       {"webp", ImageFormat::Webp},
       {"pdf", ImageFormat::Pdf}},
      &CaptureOptions::format));
  // The range of 1 to 100 makes the cast to int lossless. The value stays unset unless given,
  // which lets CheckPdf tell a request for quality from the default.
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
  // The printing rows are part of the same table, so they are read whatever the format is;
  // CheckPdf looks at them once the format is known.
  AddPdfParameters(p);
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
  // Written out in full because Selector stores into a direct member of CaptureOptions, and this
  // one belongs to the page edits. The bounds are the same as for the other selectors.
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
  // The limit of 8 entries is the number of words, so a client can name each of them once. The
  // limit of 16 bytes leaves room above the longest word, "stylesheet", at 10.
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
  // A device sets this field too, so a user agent given explicitly replaces the device's in the
  // second pass.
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
  p.push_back(EditFlag("block_ads",
                       "Block requests to ad and tracker hosts and paths and hide ad slots, by "
                       "the service's filter lists (EasyList and EasyPrivacy by default).",
                       &pool::PageEdits::block_ads));
  return p;
}

// What a JSON body names besides the rows.
std::vector<Parameter> MakeTargetMembers() {
  // The rows of this table have no reader, and the JSON parser handles the three members itself.
  // They must stay out of CaptureParameters(), whose rows are read through their readers. The url
  // row has to be the first one, because the API document takes its description from there.
  Parameter url{"url", "The page to capture: an http or https address.",
                Json{{"type", "string"}, {"format", "uri"}}, nullptr};
  Parameter html{"html",
                 "The document to capture, as its text, instead of url (JSON body only; secret).",
                 Json{{"type", "string"}, {"minLength", 1}}, nullptr};
  html.in_query = false;
  // Marks the document's text as secret, in line with the parser, whose message for a bad html
  // does not repeat the value.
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
  // The location is handed in by the caller and passed on, so the error points to the place that
  // asked for the parse and not to this helper.
  return errors::Share(errors::New(errors::ErrInvalidParameter, std::move(message), where));
}

// What an error repeats of a refused value: the value, cut, unless the row is secret.
std::string Echoed(const Parameter& p, std::string_view value) {
  // The value is cut to 64 characters, which keeps a long refused value from filling the error
  // message.
  return p.secret ? std::string("not a valid value") : CutCharacters(value, kEchoedCharacters);
}

// Whether a JSON body may name `name`.
bool Named(std::string_view name);

// Reads one member of a JSON body into `options`; "" when valid, else the reason.
std::string ReadMember(const Parameter& p, const core::Json& value, CaptureOptions& options) {
  // A row with its own JSON reader sees the value with its type. The remaining rows see text,
  // which lets one reader serve both the query and the body.
  if (p.read_json) return p.read_json(value, options);
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number() || value.is_boolean()) {
    // The JSON text of a number or boolean is what a query would hold: 1280 becomes "1280" and
    // true becomes "true". This applies to text rows as well, so the selector 5 is read as "5".
    text = value.dump();
  } else {
    // Reached by null, arrays and objects. A null is therefore refused and does not count as a
    // member left out.
    return p.secret ? "must be a string, a number or a boolean"
                    : CutCharacters(value.dump(), kEchoedCharacters);
  }
  // A text reader says only yes or no, so the value itself serves as the reason, and the caller
  // puts the member's name in front: "invalid width: 50".
  return p.read(text, options) ? std::string() : Echoed(p, text);
}

errors::Result<pool::CaptureRequest> Bounded(pool::CaptureRequest request,
                                             const config::Settings& settings,
                                             std::source_location where);

// What a document sent without a base address asks for in vain: its headers and login are for
// the target's origin, and a cookie's default domain is the target's host, and it has neither.
std::string WithoutOrigin(const pool::CaptureRequest& r) {
  // A non-empty url is either the page's address or the base_url of a document, and both give an
  // origin. What follows thus concerns only a document sent without one.
  if (!r.url.empty()) return "";
  const pool::TargetContext& t = r.options.target;
  if (!t.headers.empty()) return "invalid headers: a document without base_url has no origin";
  if (t.authenticate) return "invalid authenticate: a document without base_url has no origin";
  for (std::size_t i = 0; i < t.cookies.size(); ++i) {
    // Cookies are counted from 1 in the message, so the first entry is "cookie 1". The name is
    // repeated, cut short, but the value is not, since cookies are secret.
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
  // A static local is initialised once, on the first call, even when several threads arrive
  // together, and it lives until the program ends. Callers may therefore keep references to the
  // rows, and no request may change them.
  static const std::vector<Parameter> kParameters = MakeParameters();
  return kParameters;
}

namespace {

bool Named(std::string_view name) {
  // Both tables are searched, because url, html and base_url are valid members without being
  // capture options.
  for (const auto* table : {&CaptureParameters(), &TargetMembers()}) {
    for (const Parameter& p : *table) {
      if (p.name == name) return true;
    }
  }
  return false;
}

}  // namespace

// Returns at most n characters, counted by their first bytes, so a character of several bytes is
// not split. With n = 3, "abcd" is cut at index 3, where three characters have been counted and a
// fourth begins, giving "abc". A text of n characters or fewer comes back whole.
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
  // Gives the first value of a parameter, so with width=200&width=300 the 200 counts and the 300
  // is ignored. A missing parameter gives a null pointer, while an empty one, as in "width=",
  // gives an empty string that its row then has to accept or refuse. The pointer refers into
  // `query`.
  auto first = [&](std::string_view name) -> const std::string* {
    auto it = query.find(std::string(name));
    return it == query.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  pool::CaptureRequest request;
  if (const std::string* url = first("url")) request.url = *url;
  if (!WebTarget(request.url)) {
    // The address is repeated without its user name and password, which would otherwise end up in
    // the error message.
    return Invalid("invalid target url: " + core::WithoutUserinfo(request.url), where);
  }
  // Two walks over the same table: the first reads the presets and the second the rest. A single
  // walk would let the device row, which stands near the end, overwrite a width the client had
  // asked for.
  for (bool presets : {true, false}) {
    for (const Parameter& p : CaptureParameters()) {
      // A row that belongs to the body alone is passed over silently, so "css=..." in a query has
      // no effect and is not an error. Names the table does not know are ignored in the same way,
      // whereas the JSON parser refuses them.
      if (!p.in_query || p.preset != presets) continue;
      const std::string* value = first(p.name);
      if (value && !p.read(*value, request.options)) {
        return Invalid("invalid " + std::string(p.name) + ": " + Echoed(p, *value), where);
      }
    }
  }
  return request;
}

errors::Status CheckPdf(const pool::CaptureOptions& o, std::source_location where) {
  // The printing options are not examined for other formats, so a stray margin on a png request is
  // no error here.
  if (o.format != pool::ImageFormat::Pdf) return {};
  // These options shape a picture and have no meaning in print. The first one found in this order
  // is the one reported. Writing full_page=false or omit_background=false passes, since it equals
  // the default, but a quality or scale is refused whatever its value.
  const std::pair<bool, std::string_view> pictures_only[] = {{!o.selector.empty(), "selector"},
                                                             {o.full_page, "full_page"},
                                                             {o.omit_background, "omit_background"},
                                                             {o.quality.has_value(), "quality"},
                                                             {o.scale.has_value(), "scale"}};
  for (const auto& [given, name] : pictures_only) {
    if (given) return Invalid("invalid " + std::string(name) + ": not for pdf", where);
  }
  const pool::PdfOptions& p = o.pdf;
  // The margins apply to the paper as it is turned, so the sides are swapped before comparing: a4
  // in landscape is 11.69 wide and 8.27 high.
  const double width = p.landscape ? p.paper_height : p.paper_width;
  const double height = p.landscape ? p.paper_width : p.paper_height;
  // Pairs each margin with the side it is measured along: top and bottom with the height, left and
  // right with the width.
  const struct {
    double margin;
    double side;
    std::string_view name;
    std::string_view side_name;
  } margins[] = {{p.margin_top, height, "margin_top", "height"},
                 {p.margin_right, width, "margin_right", "width"},
                 {p.margin_bottom, height, "margin_bottom", "height"},
                 {p.margin_left, width, "margin_left", "width"}};
  for (const auto& m : margins) {
    // Exactly half a side still passes here. On upright a4 the width is 8.27, so a left margin of
    // 4.135 is the limit, and 5in gives "invalid margin_left: 5.00in is more than half the paper's
    // width of 8.27in".
    if (m.margin <= m.side / 2) continue;
    return Invalid(fmt::format("invalid {}: {:.2f}in is more than half the paper's {} of {:.2f}in",
                               m.name, m.margin, m.side_name, m.side),
                   where);
  }
  // Two margins of half the side each leave nothing to print on.
  if (p.margin_left + p.margin_right >= width || p.margin_top + p.margin_bottom >= height) {
    return Invalid("invalid margin: the margins leave no room on the paper", where);
  }
  return {};
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const Query& query,
                                                         const config::Settings& settings,
                                                         std::source_location where) {
  // Errors in single values are reported before the limits are looked at, because Bounded needs
  // options that have all been read.
  auto request = ParseCaptureRequest(query, where);
  if (!request) return request;
  return Bounded(*std::move(request), settings, where);
}

const std::vector<Parameter>& TargetMembers() {
  // Built once and shared, like the capture parameters, but kept as a table of its own because its
  // rows cannot be read by the loops over options.
  static const std::vector<Parameter> kMembers = MakeTargetMembers();
  return kMembers;
}

errors::Result<pool::CaptureRequest> ParseCaptureRequest(const core::Json& body,
                                                         const config::Settings& settings,
                                                         std::source_location where) {
  if (!body.is_object()) return Invalid("invalid JSON body: not an object", where);
  // Names are checked before any value is read, so a misspelt option is reported as unknown even
  // when the target is wrong as well.
  for (const auto& [name, value] : body.items()) {
    if (!Named(name)) {
      return Invalid("unknown member: " + CutCharacters(name, kEchoedCharacters), where);
    }
  }
  pool::CaptureRequest request;
  const auto url = body.find("url");
  const auto html = body.find("html");
  const auto base = body.find("base_url");
  // From here on exactly one kind of target is present: both together and neither are refused
  // before either value is looked at.
  if (url != body.end() && html != body.end()) {
    return Invalid("url and html exclude each other", where);
  }
  if (url == body.end() && html == body.end()) return Invalid("missing member: url or html", where);
  if (url != body.end()) {
    if (base != body.end()) return Invalid("invalid base_url: only with html", where);
    // A url that is not a string becomes an empty one, which WebTarget refuses. The message then
    // shows the JSON value instead, so a url of 5 gives "invalid target url: 5".
    request.url = url->is_string() ? url->get<std::string>() : std::string();
    if (!WebTarget(request.url)) {
      return Invalid("invalid target url: " + (url->is_string()
                                                   ? core::WithoutUserinfo(request.url)
                                                   : CutCharacters(url->dump(), kEchoedCharacters)),
                     where);
    }
  } else {
    // The message does not repeat the value, because the document may hold secrets. The reference
    // avoids copying a large document merely to see whether it is empty.
    if (!html->is_string() || html->get_ref<const std::string&>().empty()) {
      return Invalid("invalid html: must be a string, the document's text", where);
    }
    request.html = html->get<std::string>();
    if (base != body.end()) {
      // The base address is kept in the request's url, beside html. An empty url with html
      // therefore means a document without an origin, which is what WithoutOrigin looks for.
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
      // Uses the same two passes as the query, but without the in_query test, since a body may
      // carry any row.
      if (p.preset != presets) continue;
      const auto it = body.find(std::string(p.name));
      if (it == body.end()) continue;
      if (std::string reason = ReadMember(p, *it, request.options); !reason.empty()) {
        return Invalid("invalid " + std::string(p.name) + ": " + reason, where);
      }
    }
  }
  // This has to wait until the options are read, because it looks at the headers, the login and
  // the cookies they contain.
  if (std::string reason = WithoutOrigin(request); !reason.empty()) return Invalid(reason, where);
  return Bounded(std::move(request), settings, where);
}

namespace {

// The capture request within what `settings` bound: its viewport's device pixels within the
// pixel budget and, for webp, its sides within the format's limit.
errors::Result<pool::CaptureRequest> Bounded(pool::CaptureRequest request,
                                             const config::Settings& settings,
                                             std::source_location where) {
  // The PDF rules come first, so a request that breaks both those and the pixel budget is told
  // about the PDF option. The budget below applies to pdf requests as well.
  if (errors::Status pdf = CheckPdf(request.options, where); !pdf) return pdf.Failure();
  const CaptureOptions& o = request.options;
  const double scale = o.scale.value_or(1.0);
  // The size is in device pixels, rounded to the nearest whole one: a width of 1280 at scale 1.5
  // is 1920, and 101 at 1.5 is 151.5, which rounds to 152. An option left out is taken from the
  // settings.
  const auto w = static_cast<std::int64_t>(
      std::llround(static_cast<double>(o.width.value_or(settings.chromium_width)) * scale));
  const auto h = static_cast<std::int64_t>(
      std::llround(static_cast<double>(o.height.value_or(settings.chromium_height)) * scale));
  // The product is computed in 64 bits. The largest size the width, height and scale rows allow is
  // 11520 by 12288, or 141,557,760 pixels, far below the type's limit. What is measured is the
  // viewport; the length of a full-page capture is not known at this point.
  if (w * h > settings.max_capture_pixels) {
    return Invalid("invalid viewport: " + std::to_string(w) + "x" + std::to_string(h) +
                       " device pixels exceed the limit of " +
                       std::to_string(settings.max_capture_pixels),
                   where);
  }
  // The width, height and scale rows reach at most 12288 pixels a side, below the webp limit, so
  // this test matters for sizes that come from the settings or the device table. A side of exactly
  // 16383 is allowed.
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
