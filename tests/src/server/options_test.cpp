// The image query read into a capture request: every option's valid and invalid values, the
// message a refusal carries, and the canonical key two requests share when they ask for the same
// picture.
#include "src/server/options.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace glimpsor::server {
namespace {

using pool::CaptureOptions;
using pool::CaptureRequest;

constexpr const char* kPage = "http://127.0.0.1:8/page";

std::string Message(const errors::Result<CaptureRequest>& r) {
  const errors::Error* e = r ? nullptr : errors::AsError(r.Failure());
  return e ? e->msg : "";
}

Query With(std::initializer_list<std::pair<std::string, std::string>> params) {
  Query q{{"url", {kPage}}};
  for (const auto& [k, v] : params)
    q[k].push_back(v);
  return q;
}

TEST(CaptureOptions, AbsentOptionsAreTheDefaultPicture) {
  auto r = ParseCaptureRequest(With({{"unknown", "x"}, {"token", "y"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CaptureRequest{kPage, {}}));
}

TEST(CaptureOptions, ReadsEveryOption) {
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
  EXPECT_EQ(r->options, want);
}

TEST(CaptureOptions, RefusesValuesOutOfRangeOrOfTheWrongForm) {
  const std::string long_selector(10000, 'a');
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
    ASSERT_FALSE(r) << c.name << "=" << c.value;
    const errors::Error* e = errors::AsError(r.Failure());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, errors::ErrInvalidParameter);
    EXPECT_EQ(e->msg, c.message) << c.name << "=" << c.value.substr(0, 80);
  }
}

TEST(CaptureOptions, TheFirstOfRepeatedParametersCounts) {
  auto r = ParseCaptureRequest({{"url", {kPage, "file:///etc/passwd"}},
                                {"format", {"jpeg", "bogus"}},
                                {"width", {"500", "1"}}});
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->url, kPage);
  EXPECT_EQ(r->options.format, pool::ImageFormat::Jpeg);
  EXPECT_EQ(r->options.width, 500);
  auto bad = ParseCaptureRequest({{"url", {kPage}}, {"width", {"1", "500"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(Message(bad), "invalid width: 1");
}

TEST(CaptureOptions, TheTargetIsCheckedFirst) {
  auto r = ParseCaptureRequest({{"url", {"about:blank"}}, {"width", {"1"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r), "invalid target url: about:blank");
}

TEST(CaptureRequestKey, SamePictureSameKey) {
  auto key = [](std::initializer_list<std::pair<std::string, std::string>> params) {
    auto r = ParseCaptureRequest(With(params));
    EXPECT_TRUE(r) << r.Reason();
    return r ? r->Key() : std::string();
  };
  const std::string plain = key({});
  // Options at their fixed defaults, or that do not change the picture, read as left out.
  EXPECT_EQ(key({{"scale", "1"}}), plain);
  EXPECT_EQ(key({{"scale", "1.0"}, {"delay", "0"}, {"full_page", "false"}}), plain);
  EXPECT_EQ(key({{"quality", "50"}}), plain);  // png has no quality
  EXPECT_EQ(key({{"format", "jpeg"}}), key({{"format", "jpeg"}, {"quality", "80"}}));
  EXPECT_EQ(key({{"format", "jpeg"}, {"omit_background", "1"}}), key({{"format", "jpeg"}}));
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
  std::set<std::string> seen{plain};
  for (const auto& k : different)
    EXPECT_TRUE(seen.insert(k).second) << k;
  // A selector cannot spill into the fields after it.
  EXPECT_NE(key({{"selector", "a wait=1:b"}}), key({{"selector", "a"}, {"wait_for", "b"}}));
  EXPECT_NE(key({{"wait_for", "a until=load"}}), key({{"wait_for", "a"}, {"wait_until", "load"}}));
  // Nor an address pose as options.
  CaptureRequest a{"http://h/\nw=1", {}}, b{"http://h/", {}};
  EXPECT_NE(a.Key(), b.Key());
}

// The page edits: the plain ones in the query, the lists and texts from a JSON body only, each
// bounded.
const Parameter& Row(std::string_view name) {
  for (const auto& p : CaptureParameters()) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << name << " is not a row";
  return CaptureParameters().front();
}

TEST(CaptureOptions, PageEdits) {
  auto r = ParseCaptureRequest(With({{"click", "a[href='#tab']"},
                                     {"block_cookie_banners", "true"},
                                     {"css", "ignored: JSON only"},
                                     {"hide_selectors", "ignored"}}));
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->options.edits,
            (pool::PageEdits{.block_cookie_banners = true, .click = "a[href='#tab']"}));
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"click", std::string(257, 'a')}, {"block_cookie_banners", "yes please"}}) {
    EXPECT_EQ(Message(ParseCaptureRequest(With({{name, value}}))),
              "invalid " + name + ": " + CutCharacters(value, 64));
  }

  using core::Json;
  struct Case {
    const char* name;
    Json value;
    std::string refusal;  // "" when taken
  };
  const std::string long_selector(256, 'a');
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
    SCOPED_TRACE(std::string(c.name) + " " + c.value.dump().substr(0, 60));
    const Parameter& p = Row(c.name);
    EXPECT_FALSE(p.in_query);
    ASSERT_TRUE(p.read_json);
    CaptureOptions o;
    EXPECT_EQ(p.read_json(c.value, o), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_NE(o, CaptureOptions{});
    }
  }
}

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
      // Texts are length-prefixed: one list entry cannot pose as two.
      {.hide_selectors = {"a:1:b"}},
      {.hide_selectors = {"a", "b"}},
  };
  std::set<std::string> seen{plain};
  for (const auto& e : edits)
    EXPECT_TRUE(seen.insert(CaptureRequest{kPage, {.edits = e}}.Key()).second);
}

}  // namespace
}  // namespace glimpsor::server
