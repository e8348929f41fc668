// The image query read into a capture request: every option's valid and invalid values, the
// message a refusal carries, and the canonical key two requests share when they ask for the same
// picture.
#include "src/server/options.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/server/target_context.hpp"

namespace glimpsor::server {
namespace {

using pool::CaptureOptions;
using pool::CaptureRequest;

// The target that With puts into each query; the key tests expect it word for word at the end of a
// key.
constexpr const char* kPage = "http://127.0.0.1:8/page";

// Gives "" for a success and also for a failure in which AsError finds no Error, so an empty
// result alone does not prove success. The callers compare it with a full message instead.
std::string Message(const errors::Result<CaptureRequest>& r) {
  const errors::Error* e = r ? nullptr : errors::AsError(r.Failure());
  return e ? e->msg : "";
}

// Appends each value to its name's list, so a name given twice keeps both values in order. A "url"
// passed here would land behind kPage and not count, since the parser reads the first value; tests
// of other targets build their Query themselves.
Query With(std::initializer_list<std::pair<std::string, std::string>> params) {
  Query q{{"url", {kPage}}};
  for (const auto& [k, v] : params)
    q[k].push_back(v);
  return q;
}

TEST(CaptureOptions, AbsentOptionsAreTheDefaultPicture) {
  // Neither name belongs to an option. Both are passed over without a refusal, and the request
  // equals one built with no options at all.
  auto r = ParseCaptureRequest(With({{"unknown", "x"}, {"token", "y"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CaptureRequest{kPage, {}}));
}

TEST(CaptureOptions, ReadsEveryOption) {
  // The values differ from the defaults, so an option that was not read would show. Some sit on
  // the edge of their range: 4096 is the largest height, since 4097 is refused, and 1 the smallest
  // quality, since 0 is. Switches are given both as "true" and as "1".
  auto r = ParseCaptureRequest(With({{"width", "400"},
                                     {"height", "4096"},
                                     {"scale", "1.5"},
                                     {"full_page", "true"},
                                     {"selector", "div[data-x=\"a b\"] > p:nth-child(2)"},
                                     {"wait_for", "#late"},
                                     {"delay", "250"},
                                     {"format", "webp"},
                                     {"quality", "1"},
                                     {"omit_background", "1"},
                                     {"media", "print"},
                                     {"color_scheme", "dark"},
                                     {"wait_until", "networkidle"},
                                     {"scroll_page", "true"},
                                     {"fail_on_status", "1"}}));
  ASSERT_TRUE(r) << r.Reason();
  CaptureOptions want;
  want.width = 400;
  want.height = 4096;
  want.scale = 1.5;
  want.full_page = true;
  want.selector = "div[data-x=\"a b\"] > p:nth-child(2)";
  want.wait_for = "#late";
  want.delay = std::chrono::milliseconds(250);
  want.format = pool::ImageFormat::Webp;
  want.quality = 1;
  want.omit_background = true;
  want.media = pool::Media::Print;
  want.color_scheme = pool::ColorScheme::Dark;
  want.wait_until = pool::WaitUntil::NetworkIdle;
  want.scroll_page = true;
  want.fail_on_status = true;
  // Comparing the whole struct also catches a value that lands in the wrong field or disturbs
  // another one.
  EXPECT_EQ(r->options, want);
}

TEST(CaptureOptions, RefusesValuesOutOfRangeOrOfTheWrongForm) {
  // Far over the limit of 256 characters, to show that the refusal still repeats only the first 64
  // of them.
  const std::string long_selector(10000, 'a');
  // The cases step just past a range (width 99 and 3841, delay 10001), or give a number in a form
  // that is not plain digits: a leading space, hexadecimal, a unit, or more digits than an integer
  // holds. Words must match in case too, so "PNG" and "LOAD" are refused. An empty value is
  // refused as well, and its message ends after the colon and space.
  struct Case {
    std::string name, value, message;
  } cases[] = {
      {"width", "99", "invalid width: 99"},
      {"width", "3841", "invalid width: 3841"},
      {"width", "", "invalid width: "},
      {"width", "400.0", "invalid width: 400.0"},
      {"width", " 400", "invalid width:  400"},
      {"width", "0x190", "invalid width: 0x190"},
      {"width", "99999999999999999999999", "invalid width: 99999999999999999999999"},
      {"height", "4097", "invalid height: 4097"},
      {"scale", "NaN", "invalid scale: NaN"},
      {"scale", "nan", "invalid scale: nan"},
      {"scale", "inf", "invalid scale: inf"},
      {"scale", "1e9", "invalid scale: 1e9"},
      {"scale", "0.5", "invalid scale: 0.5"},
      {"scale", "3.01", "invalid scale: 3.01"},
      {"scale", "1,5", "invalid scale: 1,5"},
      {"scale", "", "invalid scale: "},
      {"full_page", "yes", "invalid full_page: yes"},
      {"full_page", "", "invalid full_page: "},
      {"selector", "", "invalid selector: "},
      {"selector", long_selector, "invalid selector: " + std::string(64, 'a')},
      {"selector", std::string(257, 'b'), "invalid selector: " + std::string(64, 'b')},
      {"wait_for", std::string(257, 'c'), "invalid wait_for: " + std::string(64, 'c')},
      {"delay", "-1", "invalid delay: -1"},
      {"delay", "10001", "invalid delay: 10001"},
      {"delay", "1s", "invalid delay: 1s"},
      {"format", "gif", "invalid format: gif"},
      {"format", "PNG", "invalid format: PNG"},
      {"quality", "0", "invalid quality: 0"},
      {"quality", "101", "invalid quality: 101"},
      {"omit_background", "maybe", "invalid omit_background: maybe"},
      {"media", "tv", "invalid media: tv"},
      {"color_scheme", "no-preference", "invalid color_scheme: no-preference"},
      {"wait_until", "", "invalid wait_until: "},
      {"wait_until", "idle", "invalid wait_until: idle"},
      {"wait_until", "LOAD", "invalid wait_until: LOAD"},
      {"wait_until", "networkidle2", "invalid wait_until: networkidle2"},
      {"wait_until", "domcontentloaded", "invalid wait_until: domcontentloaded"},
      {"scroll_page", "down", "invalid scroll_page: down"},
      {"fail_on_status", "404", "invalid fail_on_status: 404"},
      // The message repeats 64 characters of the value, not 64 bytes: no character is split.
      {"media", std::string(70, 'x'), "invalid media: " + std::string(64, 'x')},
      {"media", "\xc3\xa9" + std::string(70, 'x'),
       "invalid media: \xc3\xa9" + std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    auto r = ParseCaptureRequest(With({{c.name, c.value}}));
    // Asserted, because the lines below take the failure out of the result, which a success does
    // not have.
    ASSERT_FALSE(r) << c.name << "=" << c.value;
    const errors::Error* e = errors::AsError(r.Failure());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, errors::ErrInvalidParameter);
    // The value in the trace is cut to 80 bytes, so that the 10,000-character selector does not
    // flood the output. In the last case the accented letter is two bytes but one character, so 64
    // characters make 65 bytes.
    EXPECT_EQ(e->msg, c.message) << c.name << "=" << c.value.substr(0, 80);
  }
}

TEST(CaptureOptions, TheFirstOfRepeatedParametersCounts) {
  // The values that come second are ignored without being checked: a width of 1 would be refused
  // if it counted.
  auto r = ParseCaptureRequest({{"url", {kPage, "file:///etc/passwd"}},
                                {"format", {"jpeg", "bogus"}},
                                {"width", {"500", "1"}}});
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->url, kPage);
  EXPECT_EQ(r->options.format, pool::ImageFormat::Jpeg);
  EXPECT_EQ(r->options.width, 500);
  // The same widths the other way round: a bad first value is refused and not passed over for the
  // good one behind it.
  auto bad = ParseCaptureRequest({{"url", {kPage}}, {"width", {"1", "500"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Message(bad), "invalid width: 1");
}

TEST(CaptureOptions, TheTargetIsCheckedFirst) {
  // Both the target and the width are bad, and the message names the target, so the order of the
  // checks decides what the caller is told.
  auto r = ParseCaptureRequest({{"url", {"about:blank"}}, {"width", {"1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r), "invalid target url: about:blank");
}

TEST(CaptureRequestKey, SamePictureSameKey) {
  // Expects without asserting, because gtest's ASSERT macros return nothing and so cannot stand in
  // a lambda that returns a string. A refused request gives "", which then fails the comparisons
  // as well.
  auto key = [](std::initializer_list<std::pair<std::string, std::string>> params) {
    auto r = ParseCaptureRequest(With(params));
    EXPECT_TRUE(r) << r.Reason();
    return r ? r->Key() : std::string();
  };
  // The key of no options, written out in full below. Width, height, media and colour scheme stay
  // blank when not given, and each selector is preceded by its length, so "sel=0:" is an absent
  // one.
  const std::string plain = key({});
  // Options at their fixed defaults, or that do not change the picture, read as left out.
  EXPECT_EQ(key({{"scale", "1"}}), plain);
  // The key is made from the parsed values and not from the query's text, so "1.0" and "1" come to
  // the same scale.
  EXPECT_EQ(key({{"scale", "1.0"}, {"delay", "0"}, {"full_page", "false"}}), plain);
  EXPECT_EQ(key({{"quality", "50"}}), plain);  // png has no quality
  // 80 is the quality a jpeg has when none is given, so naming it changes nothing.
  EXPECT_EQ(key({{"format", "jpeg"}}), key({{"format", "jpeg"}, {"quality", "80"}}));
  // A jpeg has no transparency, so asking for no background leaves the key as it was.
  EXPECT_EQ(key({{"format", "jpeg"}, {"omit_background", "1"}}), key({{"format", "jpeg"}}));
  // These later options are left out of the key at their defaults, which is why the literal below
  // has no field for them.
  EXPECT_EQ(key({{"wait_until", "settled"}, {"scroll_page", "0"}, {"fail_on_status", "false"}}),
            plain);
  // The key of a request without options is the one kept pictures were always filed under.
  EXPECT_EQ(plain,
            std::string("w= h= s=1 f=png q=0 bg=0 full=0 media= scheme= delay=0 sel=0: wait=0:\n") +
                kPage);
  // Anything that changes the picture changes the key.
  const std::string different[] = {
      key({{"width", "400"}}),
      key({{"height", "400"}}),
      key({{"scale", "2"}}),
      key({{"full_page", "1"}}),
      key({{"selector", "#a"}}),
      key({{"wait_for", "#a"}}),
      key({{"delay", "1"}}),
      key({{"format", "webp"}}),
      key({{"omit_background", "1"}}),
      key({{"media", "print"}}),
      key({{"media", "screen"}}),
      key({{"color_scheme", "dark"}}),
      key({{"format", "jpeg"}, {"quality", "60"}}),
      key({{"wait_until", "load"}}),
      key({{"wait_until", "networkidle"}}),
      key({{"scroll_page", "1"}}),
      key({{"fail_on_status", "1"}}),
      key({{"wait_until", "load"}, {"scroll_page", "1"}, {"fail_on_status", "1"}}),
  };
  // insert() reports false for a key already in the set, so one pass compares each key with the
  // plain one and with those before it. Note that media=screen must differ from no media at all.
  std::set<std::string> seen{plain};
  for (const auto& k : different)
    EXPECT_TRUE(seen.insert(k).second) << k;
  // A selector cannot spill into the fields after it.
  EXPECT_NE(key({{"selector", "a wait=1:b"}}), key({{"selector", "a"}, {"wait_for", "b"}}));
  // Without the lengths both would read "a until=load". With them the first selector is counted as
  // 12 characters and the second as 1, so the keys part at the number.
  EXPECT_NE(key({{"wait_for", "a until=load"}}), key({{"wait_for", "a"}, {"wait_until", "load"}}));
  // Nor an address pose as options.
  CaptureRequest a{"http://h/\nw=1", {}}, b{"http://h/", {}};
  // The options come first in the key and the address last, behind a newline, so nothing in an
  // address can get in front of them. The requests are built directly, so the parser has no say in
  // such an address.
  EXPECT_NE(a.Key(), b.Key());
}

// The parameter row of `name`.
const Parameter& Row(std::string_view name) {
  // Returns a reference into the table itself, so the tests call the same readers as the parser's
  // table holds.
  for (const Parameter& p : CaptureParameters()) {
    if (p.name == name) return p;
  }
  // ADD_FAILURE marks the test as failed but lets it run on, so some row still has to be returned.
  // That needs a table with at least one row.
  ADD_FAILURE() << "no row " << name;
  return CaptureParameters().front();
}

TEST(PdfOptions, ReadsEveryOptionInInches) {
  // Two layers are mixed on purpose: paper and margin set several fields, and the more specific
  // parameters then win. The height of 297mm replaces that of letter, while letter's width of 8.5
  // inches stays. The margin of 0 survives only on the right.
  auto r = ParseCaptureRequest(With({{"format", "pdf"},
                                     {"paper", "letter"},
                                     {"paper_height", "297mm"},
                                     {"landscape", "true"},
                                     {"margin", "0"},
                                     {"margin_top", "72pt"},
                                     {"margin_left", "96px"},
                                     {"margin_bottom", "2.54cm"},
                                     {"print_background", "false"},
                                     {"page_ranges", " 1-5, 8,11 - 13 ,20- "},
                                     {"pdf_scale", "0.5"},
                                     {"prefer_css_page_size", "1"},
                                     {"tagged", "false"},
                                     {"outline", "true"},
                                     // From a JSON body only.
                                     {"header_template", "<b>x</b>"}}),
                               config::Settings{});
  ASSERT_TRUE(r) << r.Reason();
  pool::PdfOptions want;
  want.paper_width = 8.5;
  // An inch is 25.4 mm, so 297mm is about 11.69 inches.
  want.paper_height = 297 / 25.4;
  want.landscape = true;
  // One inch in three units: 72pt, 96px and 2.54cm.
  want.margin_top = want.margin_left = want.margin_bottom = 1;
  want.margin_right = 0;
  want.print_background = false;
  // The spaces are dropped and the open end of "20-" is kept, so the stored text has a single
  // form.
  want.page_ranges = "1-5,8,11-13,20-";
  want.scale = 0.5;
  want.prefer_css_page_size = true;
  want.tagged = false;
  want.outline = true;
  EXPECT_EQ(r->options.format, pool::ImageFormat::Pdf);
  EXPECT_NEAR(r->options.pdf.paper_height, want.paper_height, 1e-9);
  EXPECT_NEAR(r->options.pdf.margin_bottom, 1, 1e-9);
  // Converting units may leave a rounding error in the last digits. Both fields are checked to
  // within 1e-9 above and then set to the exact values, so the exact comparison below can cover
  // all the other fields. It also shows that the header template from the query was ignored, since
  // it is empty in want.
  r->options.pdf.paper_height = want.paper_height;
  r->options.pdf.margin_bottom = 1;
  EXPECT_EQ(r->options.pdf, want);
  EXPECT_EQ(pool::ContentType(r->options.format), "application/pdf");
}

// The default paper is 8.27 by 11.69 inches, so half its width is about 4.13 and half its height
// about 5.85. A margin of 5in breaks only the width's limit and is reported for margin_right. A
// margin of 6in breaks both and is reported for margin_top, which shows that the height is checked
// first. On paper 2in high, two margins of 1in are each exactly half and pass that check, but
// their sum leaves nothing.
TEST(PdfOptions, RefusesBadValuesBeforeQueueing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string message;
  };
  // Builds "1,2,3" and so on up to 101, which is more ranges than are taken; the refusal repeats
  // the first 64 characters.
  std::string many_ranges = "1";
  for (int i = 2; i <= 101; ++i)
    many_ranges.append(",").append(std::to_string(i));
  // A length needs a number and a unit with nothing between them, so "210", "mm", "210 mm" and
  // "21.cm" are all refused. Only a margin may be a bare 0. The options that only a picture has
  // are refused even at the value they have by default, such as a scale of 1, because it is their
  // presence that counts.
  const Case cases[] = {
      {{{"paper", "b5"}}, "invalid paper: b5"},
      {{{"paper_width", "210"}}, "invalid paper_width: 210"},
      {{{"paper_width", "0"}}, "invalid paper_width: 0"},
      {{{"paper_width", "0.5in"}}, "invalid paper_width: 0.5in"},
      {{{"paper_height", "201in"}}, "invalid paper_height: 201in"},
      {{{"paper_width", "-210mm"}}, "invalid paper_width: -210mm"},
      {{{"paper_width", "1e3mm"}}, "invalid paper_width: 1e3mm"},
      {{{"paper_width", "nanmm"}}, "invalid paper_width: nanmm"},
      {{{"paper_width", "210 mm"}}, "invalid paper_width: 210 mm"},
      {{{"paper_width", "mm"}}, "invalid paper_width: mm"},
      {{{"paper_width", "21em"}}, "invalid paper_width: 21em"},
      {{{"paper_width", "21.cm"}}, "invalid paper_width: 21.cm"},
      {{{"paper_width", "2.1.0cm"}}, "invalid paper_width: 2.1.0cm"},
      {{{"margin", "1"}}, "invalid margin: 1"},
      {{{"margin", "-1cm"}}, "invalid margin: -1cm"},
      {{{"margin_top", "101in"}}, "invalid margin_top: 101in"},
      {{{"margin", "5in"}},
       "invalid margin_right: 5.00in is more than half the paper's width of 8.27in"},
      {{{"margin", "6in"}},
       "invalid margin_top: 6.00in is more than half the paper's height of 11.69in"},
      {{{"margin_left", "4.2in"}},
       "invalid margin_left: 4.20in is more than half the paper's width of 8.27in"},
      // Turned, the paper's width is its long side.
      {{{"landscape", "1"}, {"margin_top", "4.2in"}},
       "invalid margin_top: 4.20in is more than half the paper's height of 8.27in"},
      {{{"paper_height", "2in"}, {"margin_top", "1in"}, {"margin_bottom", "1in"}},
       "invalid margin: the margins leave no room on the paper"},
      {{{"page_ranges", "5-1"}}, "invalid page_ranges: 5-1"},
      {{{"page_ranges", "0"}}, "invalid page_ranges: 0"},
      {{{"page_ranges", "0-3"}}, "invalid page_ranges: 0-3"},
      {{{"page_ranges", "a"}}, "invalid page_ranges: a"},
      {{{"page_ranges", "1-b"}}, "invalid page_ranges: 1-b"},
      {{{"page_ranges", "1,,2"}}, "invalid page_ranges: 1,,2"},
      {{{"page_ranges", "-5"}}, "invalid page_ranges: -5"},
      {{{"page_ranges", "1-2-3"}}, "invalid page_ranges: 1-2-3"},
      {{{"page_ranges", ""}}, "invalid page_ranges: "},
      {{{"page_ranges", many_ranges}}, "invalid page_ranges: " + many_ranges.substr(0, 64)},
      {{{"pdf_scale", "NaN"}}, "invalid pdf_scale: NaN"},
      {{{"pdf_scale", "0.09"}}, "invalid pdf_scale: 0.09"},
      {{{"pdf_scale", "2.1"}}, "invalid pdf_scale: 2.1"},
      {{{"landscape", "sideways"}}, "invalid landscape: sideways"},
      {{{"tagged", "x"}}, "invalid tagged: x"},
      {{{"outline", "2"}}, "invalid outline: 2"},
      {{{"print_background", "none"}}, "invalid print_background: none"},
      {{{"prefer_css_page_size", "css"}}, "invalid prefer_css_page_size: css"},
      // What only a picture has.
      {{{"selector", "#a"}}, "invalid selector: not for pdf"},
      {{{"full_page", "1"}}, "invalid full_page: not for pdf"},
      {{{"omit_background", "1"}}, "invalid omit_background: not for pdf"},
      {{{"quality", "80"}}, "invalid quality: not for pdf"},
      {{{"scale", "1"}}, "invalid scale: not for pdf"},
  };
  for (const auto& c : cases) {
    // Every case asks for a pdf first, since the limits on margins against the paper and the "not
    // for pdf" refusals depend on the format.
    Query q = With({{"format", "pdf"}});
    for (const auto& [k, v] : c.query)
      q[k].push_back(v);
    auto r = ParseCaptureRequest(q, config::Settings{});
    ASSERT_FALSE(r) << c.message;
    const errors::Error* e = errors::AsError(r.Failure());
    ASSERT_NE(e, nullptr);
    // Refusals that come from two options together carry the same code as those for a single bad
    // value.
    EXPECT_EQ(e->code, errors::ErrInvalidParameter);
    EXPECT_EQ(e->msg, c.message);
  }
  // Margins of half the side each are refused, under half taken; a turned paper's sides swap.
  EXPECT_TRUE(
      ParseCaptureRequest(With({{"format", "pdf"}, {"margin_left", "4.1in"}}), config::Settings{}));
  // Turned, the paper is 11.69 inches wide, so 5in is under half of it, although the same margin
  // is refused on upright paper.
  EXPECT_TRUE(ParseCaptureRequest(
      With({{"format", "pdf"}, {"landscape", "1"}, {"margin_left", "5in"}}), config::Settings{}));
  // The options of a picture stand for a picture.
  EXPECT_TRUE(
      ParseCaptureRequest(With({{"selector", "#a"}, {"margin", "5in"}}), config::Settings{}));
}

TEST(PdfOptions, TemplatesComeFromAJsonBodyOnly) {
  for (const char* name : {"header_template", "footer_template"}) {
    SCOPED_TRACE(name);
    const Parameter& row = Row(name);
    // This flag is what keeps a template out of the query, where a parameter of that name is
    // ignored.
    EXPECT_FALSE(row.in_query);
    // Asserted, because the reader is called straight after.
    ASSERT_TRUE(row.read_json);
    CaptureOptions o;
    const std::string footer = "Page <span class='pageNumber'></span>";
    // read_json writes the value into the options and returns the reason for a refusal, so ""
    // means that it was taken.
    EXPECT_EQ(row.read_json(core::Json(footer), o), "");
    // Wrapping the literal in std::string makes this compare the text; two char pointers would
    // compare by address.
    EXPECT_EQ(
        name == std::string("header_template") ? o.pdf.header_template : o.pdf.footer_template,
        footer);
    // 64 << 10 is 65536 bytes, the longest template taken; one byte more is refused.
    EXPECT_EQ(row.read_json(core::Json(std::string(64 << 10, 'x')), o), "");
    EXPECT_EQ(row.read_json(core::Json(std::string((64 << 10) + 1, 'x')), o),
              "longer than 65536 bytes");
    EXPECT_EQ(row.read_json(core::Json(5), o), "not a string");
    EXPECT_EQ(row.read_json(core::Json::array(), o), "not a string");
  }
  // 10,000 ranges, as a JSON body would give them, are refused by the row as in a query.
  std::string ranges = "1";
  for (int i = 2; i <= 10000; ++i)
    ranges.append(",").append(std::to_string(i));
  CaptureOptions o;
  // Unlike read_json, read answers true when the value is taken. The list is refused by the row's
  // own limit, so the way in does not matter.
  EXPECT_FALSE(Row("page_ranges").read(ranges, o));
  // The options are the same ones the refused list was read into, and a good value is still stored
  // in them afterwards.
  EXPECT_TRUE(Row("page_ranges").read("3-", o));
  EXPECT_EQ(o.pdf.page_ranges, "3-");
}

TEST(PdfOptions, TheKeyHoldsThePrintingOptionsOfPdfsOnly) {
  // Returns "" after recording a failure, so a refused request cannot pass for a key in the
  // comparisons below.
  auto key = [](std::initializer_list<std::pair<std::string, std::string>> params) {
    auto r = ParseCaptureRequest(With(params), config::Settings{});
    EXPECT_TRUE(r) << r.Reason();
    return r ? r->Key() : std::string();
  };
  // A picture's key is what it was, whatever printing options come with it.
  EXPECT_EQ(key({{"paper", "a3"}, {"landscape", "1"}}), key({}));
  const std::string pdf = key({{"format", "pdf"}});
  // Spelling out the defaults of a pdf, which are a4 paper, margins of 1cm and tagging, gives the
  // same key as leaving them out.
  EXPECT_EQ(key({{"format", "pdf"}, {"paper", "a4"}, {"margin", "1cm"}, {"tagged", "1"}}), pdf);
  // A pdf is printed with print media unless told otherwise, so naming it changes nothing. For a
  // picture the same option does change the key.
  EXPECT_EQ(key({{"format", "pdf"}, {"media", "print"}}), pdf);
  // The space is gone once the ranges are parsed, so it never reaches the key.
  EXPECT_EQ(key({{"format", "pdf"}, {"page_ranges", "1-2, 5"}}),
            key({{"format", "pdf"}, {"page_ranges", "1-2,5"}}));
  // One margin at 0 must differ from all four at 0, and a picture from a pdf of the same page.
  const std::string different[] = {
      key({}),
      key({{"format", "pdf"}, {"paper", "letter"}}),
      key({{"format", "pdf"}, {"landscape", "1"}}),
      key({{"format", "pdf"}, {"margin", "0"}}),
      key({{"format", "pdf"}, {"margin_left", "0"}}),
      key({{"format", "pdf"}, {"print_background", "0"}}),
      key({{"format", "pdf"}, {"page_ranges", "1"}}),
      key({{"format", "pdf"}, {"pdf_scale", "0.5"}}),
      key({{"format", "pdf"}, {"prefer_css_page_size", "1"}}),
      key({{"format", "pdf"}, {"tagged", "0"}}),
      key({{"format", "pdf"}, {"outline", "1"}}),
      key({{"format", "pdf"}, {"media", "screen"}}),
  };
  std::set<std::string> seen{pdf};
  for (const auto& k : different)
    EXPECT_TRUE(seen.insert(k).second) << k;
  // Built by hand, because a query cannot carry templates. The same text is put in the header of
  // one and the footer of the other, so the keys differ only if they tell the two fields apart.
  CaptureRequest header{kPage, {}}, footer{kPage, {}};
  header.options.format = footer.options.format = pool::ImageFormat::Pdf;
  header.options.pdf.header_template = "a";
  footer.options.pdf.footer_template = "a";
  EXPECT_NE(header.Key(), footer.Key());
  EXPECT_NE(header.Key(), pdf);
}

// The page edits: the plain ones in the query, the lists and texts from a JSON body only, each
// bounded.
TEST(CaptureOptions, PageEdits) {
  auto r = ParseCaptureRequest(With({{"click", "a[href='#tab']"},
                                     {"block_cookie_banners", "true"},
                                     {"block_ads", "true"},
                                     {"css", "ignored: JSON only"},
                                     {"hide_selectors", "ignored"}}));
  ASSERT_TRUE(r) << r.Reason();
  // css and hide_selectors were in the query too, and they are ignored there, not refused: the
  // expected edits hold only the other three.
  EXPECT_EQ(r->options.edits,
            (pool::PageEdits{
                .block_ads = true, .block_cookie_banners = true, .click = "a[href='#tab']"}));
  // A switch must match as a whole, so "1;" is refused although it begins with a valid value. A
  // selector of 257 characters is one too long.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"click", std::string(257, 'a')},
                                                        {"block_cookie_banners", "yes please"},
                                                        {"block_ads", "1;"}}) {
    EXPECT_EQ(Message(ParseCaptureRequest(With({{name, value}}))),
              "invalid " + name + ": " + CutCharacters(value, 64));
  }

  using core::Json;
  struct Case {
    const char* name;
    Json value;
    std::string refusal;  // "" when taken
  };
  // The longest list entry that is taken.
  const std::string long_selector(256, 'a');
  // Json with braces builds a list and with parentheses the bare value, so Json{""} is a list of
  // one empty text and Json("#a") is no list at all. The cases sit on the limits and just past
  // them: 32 selectors are taken and 33 refused, and a text may have 65536 bytes but not 65537.
  // For block_resources the refusal is the offending word itself, and case matters.
  const Case cases[] = {
      {"hide_selectors", Json{"#a", "[data-x=\"it's [x]\"]", long_selector}, ""},
      {"hide_selectors", Json(std::vector<std::string>(32, "p")), ""},
      {"hide_selectors", Json(std::vector<std::string>(33, "p")), "more than 32 entries"},
      {"hide_selectors", Json(std::vector<std::string>(1000, "p")), "more than 32 entries"},
      {"remove_selectors", Json{std::string(10000, 'a')},
       "an entry of 1 to 256 characters is needed, not 10000"},
      {"remove_selectors", Json{""}, "an entry of 1 to 256 characters is needed, not 0"},
      {"remove_selectors", Json{1}, "not a list of strings"},
      {"remove_selectors", Json("#a"), "not a list of strings"},
      {"css", Json("@import url(http://10.0.0.1/x.css); body{color:red}"), ""},
      {"css", Json(std::string(64 * 1024, ' ')), ""},
      {"css", Json(std::string(64 * 1024 + 1, ' ')),
       "a text of 1 to 65536 bytes is needed, not 65537"},
      {"script", Json(""), "a text of 1 to 65536 bytes is needed, not 0"},
      {"script", Json(1), "not a string"},
      {"block_resources",
       Json{"image", "media", "font", "stylesheet", "script", "xhr", "websocket", "other"}, ""},
      {"block_resources", Json{"image", "pictures"}, "pictures"},
      {"block_resources", Json{"Image"}, "Image"},
      {"block_urls", Json{"*://*/ads/*", "http://127.0.0.1:*/track?id=*"}, ""},
      {"block_urls", Json(std::vector<std::string>(65, "*")), "more than 64 entries"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, with its value cut short because some run to 64 KiB.
    SCOPED_TRACE(std::string(c.name) + " " + c.value.dump().substr(0, 60));
    const Parameter& p = Row(c.name);
    EXPECT_FALSE(p.in_query);
    ASSERT_TRUE(p.read_json);
    CaptureOptions o;
    EXPECT_EQ(p.read_json(c.value, o), c.refusal);
    if (c.refusal.empty()) {
      // A value that is taken must also leave a trace in the options, so a reader that accepts it
      // and stores nothing fails.
      EXPECT_NE(o, CaptureOptions{});
    }
  }
}

// An edit that is absent adds nothing to the key, while each one that is asked for must give a key
// of its own. The same "a" appears under several members to show that the key tells which member
// holds it.
TEST(CaptureRequestKey, PageEditsChangeTheKeyOnlyWhenAskedFor) {
  const std::string plain = CaptureRequest{kPage, {}}.Key();
  const pool::PageEdits edits[] = {
      {.block_cookie_banners = true},
      {.hide_selectors = {"a"}},
      {.remove_selectors = {"a"}},
      {.click = "a"},
      {.css = "a{}"},
      {.script = "1"},
      {.block_resources = {"image"}},
      {.block_urls = {"a"}},
      {.block_ads = true},
      // Texts are length-prefixed: one list entry cannot pose as two.
      {.hide_selectors = {"a:1:b"}},
      {.hide_selectors = {"a", "b"}},
  };
  std::set<std::string> seen{plain};
  for (const auto& e : edits)
    EXPECT_TRUE(seen.insert(CaptureRequest{kPage, {.edits = e}}.Key()).second);
}

// Json::parse throws on malformed text, so a slip in a test's body shows up as an exception and
// not as a refusal by the parser.
errors::Result<CaptureRequest> FromJson(const std::string& body) {
  return ParseCaptureRequest(core::Json::parse(body), config::Settings{});
}

// A JSON body asks for what the same query asks for, member for parameter, with JSON's own types.
TEST(JsonCaptureRequest, ReadsWhatTheQueryReads) {
  auto query = ParseCaptureRequest(With({{"width", "640"},
                                         {"scale", "1.5"},
                                         {"full_page", "true"},
                                         {"format", "jpeg"},
                                         {"selector", "#a"},
                                         {"user_agent", "Bot/1"},
                                         {"locale", "de-DE"},
                                         {"timezone", "Asia/Tokyo"},
                                         {"mobile", "1"}}),
                                   config::Settings{});
  ASSERT_TRUE(query) << query.Reason();
  // The second body gives the numbers and most of the switches as strings, and mobile as the
  // number 1. Each must be read as the first body's typed values are.
  for (const char* body : {
           R"({"url":"http://127.0.0.1:8/page","width":640,"scale":1.5,"full_page":true,
               "format":"jpeg","selector":"#a","user_agent":"Bot/1","locale":"de-DE",
               "timezone":"Asia/Tokyo","mobile":true})",
           R"({"url":"http://127.0.0.1:8/page","width":"640","scale":"1.5","full_page":"true",
               "format":"jpeg","selector":"#a","user_agent":"Bot/1","locale":"de-DE",
               "timezone":"Asia/Tokyo","mobile":1})",
       }) {
    auto json = FromJson(body);
    ASSERT_TRUE(json) << json.Reason();
    EXPECT_EQ(*json, *query) << body;
    // Equal keys as well as equal requests: a query and a body that ask for the same picture must
    // share one key.
    EXPECT_EQ(json->Key(), query->Key()) << body;
  }
}

TEST(JsonCaptureRequest, ReadsTheTargetsContextAndTheDocument) {
  // The base address of a document takes the place of the target, so it is expected in url. The
  // second cookie fills in every member, with an empty value, which is allowed.
  auto r = FromJson(R"({"html":"<p>hi</p>","base_url":"https://127.0.0.1:8/app/",
      "headers":{"X-Api-Key":"k1","Accept":"text/html"},
      "cookies":[{"name":"sid","value":"v1"},
                 {"name":"pref","value":"","domain":".example.test","path":"/app","secure":true,
                  "http_only":true,"same_site":"lax","expires":1893456000}],
      "authenticate":{"username":"ann","password":"pw"},"touch":true})");
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->html, "<p>hi</p>");
  EXPECT_EQ(r->url, "https://127.0.0.1:8/app/");
  const pool::TargetContext& t = r->options.target;
  // The headers come out sorted by name, not in the order in which the body lists them.
  EXPECT_EQ(t.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "text/html"},
                                                                         {"X-Api-Key", "k1"}}));
  // Asserted, because both cookies are indexed below.
  ASSERT_EQ(t.cookies.size(), 2u);
  EXPECT_EQ(t.cookies[0], (pool::Cookie{"sid", "v1"}));
  // The body says "lax" and the cookie holds "Lax", so the word is brought to one spelling while
  // it is read.
  EXPECT_EQ(t.cookies[1],
            (pool::Cookie{"pref", "", ".example.test", "/app", true, true, "Lax", 1893456000.0}));
  EXPECT_EQ(t.authenticate, (pool::Login{"ann", "pw"}));
  EXPECT_TRUE(t.touch);
  // Asking for touch does not switch on mobile; the two are set separately.
  EXPECT_FALSE(t.mobile);
  // A document without a base address has none.
  auto bare = FromJson(R"({"html":"<p>hi</p>"})");
  ASSERT_TRUE(bare) << bare.Reason();
  EXPECT_EQ(bare->url, "");
}

// A device sets the viewport, scale, emulation and user agent; what is given explicitly wins,
// in the query and in a body alike.
TEST(JsonCaptureRequest, ExplicitOptionsOverrideTheDevice) {
  // The device is written last in the body and still does not overwrite the width or the mobile
  // flag given before it.
  auto r =
      FromJson(R"({"width":500,"url":"http://127.0.0.1:8/","mobile":false,"device":"iphone-16"})");
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->options.width, 500);
  // The height, the scale and touch were not given, so they come from the device.
  EXPECT_EQ(r->options.height, 852);
  EXPECT_EQ(r->options.scale, 3.0);
  EXPECT_FALSE(r->options.target.mobile);
  EXPECT_TRUE(r->options.target.touch);
  EXPECT_NE(r->options.target.user_agent.find("iPhone"), std::string::npos);
  // The same request with its parameters in another order and "0" for false must give equal
  // options, which ties the query to the body.
  auto q = ParseCaptureRequest(With({{"width", "500"}, {"device", "iphone-16"}, {"mobile", "0"}}));
  ASSERT_TRUE(q) << q.Reason();
  EXPECT_EQ(q->options, r->options);
  // Device names must match in case.
  EXPECT_FALSE(ParseCaptureRequest(With({{"device", "iPhone-16"}})));
}

TEST(TargetContext, LocalesAndTimeZones) {
  // Beyond language and region these cover a script (Hant), a numeric region (419), a variant
  // (1996), an extension introduced by u and a private part introduced by x.
  for (const char* tag : {"de", "de-DE", "en-US", "zh-Hant-TW", "sr-Latn-RS", "es-419",
                          "de-CH-1996", "en-US-u-ca-gregory", "en-x-private", "yue-HK"})
    EXPECT_TRUE(ValidLocale(tag)) << tag;
  // An extension or private part needs something after its letter, so "en-US-u" and "en-x" are
  // refused. So are an underscore, an empty part between hyphens and the weight of an
  // Accept-Language header.
  for (const char* tag : {"", "e", "en_US", "en-", "-en", "de--DE", "english-language-tag",
                          "en-US-u", "en-x", "de DE", "1234", "en-US;q=0.9"})
    EXPECT_FALSE(ValidLocale(tag)) << tag;
  // A name may have one, two or three parts, and a plus sign in the last.
  for (const char* zone : {"Asia/Tokyo", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5"})
    EXPECT_TRUE(ValidTimeZone(zone)) << zone;
  // The name must be exactly that of a zone. Time zone databases also hold folders such as Asia
  // and tables such as zone.tab, which are not zones, and a path that climbs with ".." is refused
  // even when it leads back to a real one.
  for (const char* zone : {"", "Mars/Olympus", "asia/tokyo", "../../etc/passwd", "/etc/passwd",
                           "Asia/../Asia/Tokyo", "posix/Asia/Tokyo", "zone.tab", "Asia"})
    EXPECT_FALSE(ValidTimeZone(zone)) << zone;
}

// The target's context is in the key: each of its members changes it, and two requests that
// differ only in a secret (a cookie's value, a header's, the password, the document) have
// different keys that hold none of those secrets.
TEST(CaptureRequestKey, TheTargetsContextIsKeyedItsSecretsAsADigest) {
  // The members are pasted in straight after the url, so the argument is either empty or begins
  // with a comma.
  auto key = [](const std::string& members) {
    auto r = FromJson(R"({"url":"http://127.0.0.1:8/page")" + members + "}");
    EXPECT_TRUE(r) << members << ": " << r.Reason();
    return r ? r->Key() : std::string();
  };
  // A body without further members has the key of the plain query, so the context adds nothing
  // when it is absent.
  EXPECT_EQ(key(""), ParseCaptureRequest(With({}))->Key());
  // The pairs of secret-one and secret-two differ only in the secret, so their keys part only if
  // the secret goes into them in some form.
  const std::string keys[] = {
      key(""),
      key(R"(,"user_agent":"Bot/1")"),
      key(R"(,"locale":"de-DE")"),
      key(R"(,"timezone":"Asia/Tokyo")"),
      key(R"(,"mobile":true)"),
      key(R"(,"touch":true)"),
      key(R"(,"device":"pixel-9")"),
      key(R"(,"headers":{"X-A":"secret-one"})"),
      key(R"(,"headers":{"X-A":"secret-two"})"),
      key(R"(,"cookies":[{"name":"sid","value":"secret-one"}])"),
      key(R"(,"cookies":[{"name":"sid","value":"secret-two"}])"),
      key(R"(,"cookies":[{"name":"sid","value":"secret-two","http_only":true}])"),
      key(R"(,"authenticate":{"username":"u","password":"secret-one"})"),
      key(R"(,"authenticate":{"username":"u","password":"secret-two"})"),
  };
  std::set<std::string> seen;
  for (const auto& k : keys) {
    EXPECT_TRUE(seen.insert(k).second) << k;
    // Both secrets begin with "secret-", so one search finds either. Together with the check above
    // it asks that a secret changes the key without being readable in it.
    EXPECT_EQ(k.find("secret-"), std::string::npos) << k;
  }
  // The text is pasted into the JSON as it is, so it must contain nothing that JSON would need
  // escaped.
  auto doc = [](const char* html) {
    auto r =
        FromJson(std::string(R"({"base_url":"http://127.0.0.1:8/page","html":")") + html + R"("})");
    EXPECT_TRUE(r) << r.Reason();
    return r ? r->Key() : std::string();
  };
  EXPECT_NE(doc("secret-one"), doc("secret-two"));
  // Both requests have the same address, here as the base of a document and there as the target,
  // so the document itself must set the keys apart.
  EXPECT_NE(doc("secret-one"), key(""));
  EXPECT_EQ(doc("secret-one").find("secret-"), std::string::npos);
}

}  // namespace
}  // namespace glimpsor::server
