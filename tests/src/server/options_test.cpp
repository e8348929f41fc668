// The image query read into a capture request: every option's valid and invalid values, the
// message a refusal carries, and the canonical key two requests share when they ask for the same
// picture.
#include "src/server/options.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/server/target_context.hpp"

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
    EXPECT_EQ(json->Key(), query->Key()) << body;
  }
}

TEST(JsonCaptureRequest, ReadsTheTargetsContextAndTheDocument) {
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
  EXPECT_EQ(t.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "text/html"},
                                                                         {"X-Api-Key", "k1"}}));
  ASSERT_EQ(t.cookies.size(), 2u);
  EXPECT_EQ(t.cookies[0], (pool::Cookie{"sid", "v1"}));
  EXPECT_EQ(t.cookies[1],
            (pool::Cookie{"pref", "", ".example.test", "/app", true, true, "Lax", 1893456000.0}));
  EXPECT_EQ(t.authenticate, (pool::Login{"ann", "pw"}));
  EXPECT_TRUE(t.touch);
  EXPECT_FALSE(t.mobile);
  // A document without a base address has none.
  auto bare = FromJson(R"({"html":"<p>hi</p>"})");
  ASSERT_TRUE(bare) << bare.Reason();
  EXPECT_EQ(bare->url, "");
}

// A device sets the viewport, scale, emulation and user agent; what is given explicitly wins,
// in the query and in a body alike.
TEST(JsonCaptureRequest, ExplicitOptionsOverrideTheDevice) {
  auto r =
      FromJson(R"({"width":500,"url":"http://127.0.0.1:8/","mobile":false,"device":"iphone-16"})");
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_EQ(r->options.width, 500);
  EXPECT_EQ(r->options.height, 852);
  EXPECT_EQ(r->options.scale, 3.0);
  EXPECT_FALSE(r->options.target.mobile);
  EXPECT_TRUE(r->options.target.touch);
  EXPECT_NE(r->options.target.user_agent.find("iPhone"), std::string::npos);
  auto q = ParseCaptureRequest(With({{"width", "500"}, {"device", "iphone-16"}, {"mobile", "0"}}));
  ASSERT_TRUE(q) << q.Reason();
  EXPECT_EQ(q->options, r->options);
  EXPECT_FALSE(ParseCaptureRequest(With({{"device", "iPhone-16"}})));
}

TEST(TargetContext, LocalesAndTimeZones) {
  for (const char* tag : {"de", "de-DE", "en-US", "zh-Hant-TW", "sr-Latn-RS", "es-419",
                          "de-CH-1996", "en-US-u-ca-gregory", "en-x-private", "yue-HK"})
    EXPECT_TRUE(ValidLocale(tag)) << tag;
  for (const char* tag : {"", "e", "en_US", "en-", "-en", "de--DE", "english-language-tag",
                          "en-US-u", "en-x", "de DE", "1234", "en-US;q=0.9"})
    EXPECT_FALSE(ValidLocale(tag)) << tag;
  for (const char* zone : {"Asia/Tokyo", "UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5"})
    EXPECT_TRUE(ValidTimeZone(zone)) << zone;
  for (const char* zone : {"", "Mars/Olympus", "asia/tokyo", "../../etc/passwd", "/etc/passwd",
                           "Asia/../Asia/Tokyo", "posix/Asia/Tokyo", "zone.tab", "Asia"})
    EXPECT_FALSE(ValidTimeZone(zone)) << zone;
}

// The target's context is in the key: each of its members changes it, and two requests that
// differ only in a secret (a cookie's value, a header's, the password, the document) have
// different keys that hold none of those secrets.
TEST(CaptureRequestKey, TheTargetsContextIsKeyedItsSecretsAsADigest) {
  auto key = [](const std::string& members) {
    auto r = FromJson(R"({"url":"http://127.0.0.1:8/page")" + members + "}");
    EXPECT_TRUE(r) << members << ": " << r.Reason();
    return r ? r->Key() : std::string();
  };
  EXPECT_EQ(key(""), ParseCaptureRequest(With({}))->Key());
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
    EXPECT_EQ(k.find("secret-"), std::string::npos) << k;
  }
  auto doc = [](const char* html) {
    auto r =
        FromJson(std::string(R"({"base_url":"http://127.0.0.1:8/page","html":")") + html + R"("})");
    EXPECT_TRUE(r) << r.Reason();
    return r ? r->Key() : std::string();
  };
  EXPECT_NE(doc("secret-one"), doc("secret-two"));
  EXPECT_NE(doc("secret-one"), key(""));
  EXPECT_EQ(doc("secret-one").find("secret-"), std::string::npos);
}

}  // namespace
}  // namespace glimpsor::server
