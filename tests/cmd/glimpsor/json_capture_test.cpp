// JSON capture requests through the built binary, its one worker in the page mode, with real
// Chromium on pages served on loopback that record what they receive, and a loopback Rill broker:
// the target's headers reach its origin and never a second port's; cookies, a Basic login, the
// user agent (still marked as the service's own), locale and time zone reach the page; each device
// gives its image size and an explicit width overrides it; a document sent with a base address
// loads its relative image. None of the secrets (header and cookie values, the password, the
// document's text) reaches the log file, the process's output or the broker, and the warm worker's
// next job sees none of them. Under the public policy a document's private base address is
// refused.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/pixels.hpp"
#include "tests/support/pages/png.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using Json = nlohmann::json;
using support::pages::Received;
using support::pages::Rgba;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive values of every secret member: none may appear anywhere the service writes.
constexpr const char* kHeaderSecret = "hdr-marker-3f9a";
constexpr const char* kCookieSecret = "cookie-marker-7d21";
constexpr const char* kScopedSecret = "cookie-marker-b604";
constexpr const char* kPassword = "pw-marker-5c1e";
constexpr const char* kBasic = "Basic YWRhOnB3LW1hcmtlci01YzFl";  // ada:pw-marker-5c1e
constexpr const char* kHtmlSecret = "html-marker-e8c2";

constexpr Rgba kGreen{0, 160, 0, 255};
constexpr Rgba kRed{200, 0, 0, 255};

// A page of the viewport's size painted green when `condition` holds in it, else red, that first
// reports `report` (a JavaScript expression giving a query string) to /report.
std::string Verdict(const std::string& condition, const std::string& report = "''") {
  return "<html><head><meta name='viewport' content='width=device-width'></head>"
         "<body style='margin:0'><div style='height:100vh'></div><script>"
         "document.body.style.background=(" +
         condition +
         ")?'rgb(0,160,0)':'rgb(200,0,0)';"
         "fetch('/report?'+(" +
         report + "),{cache:'no-store'}).then(r=>r.text());</script></body></html>";
}

// What a page sees of who it is shown to, as a query string.
const char* const kSeen =
    "'ua='+encodeURIComponent(navigator.userAgent)+'&lang='+navigator.language"
    "+'&tz='+Intl.DateTimeFormat().resolvedOptions().timeZone"
    "+'&cookie='+encodeURIComponent(document.cookie)"
    "+'&touch='+('ontouchstart' in window)+'&width='+innerWidth";

support::pages::Page Answer(int status, std::string body, std::string type = "text/html",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  support::pages::Page p;
  p.status = status;
  p.body = std::move(body);
  p.content_type = std::move(type);
  p.headers = std::move(headers);
  return p;
}

Rgba Middle(const std::string& png) {
  auto px = support::pages::DecodePng(png);
  return px ? px->At(px->width / 2, px->height / 2) : Rgba{};
}

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The service's settings for these tests: one page-mode worker, a 640x480 viewport, DEBUG.
std::map<std::string, std::string> Settings(std::uint16_t port, std::uint16_t broker) {
  return {{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
          {"GLIMPSOR_LOG_LEVEL", "DEBUG"},
          {"GLIMPSOR_WORKERS", "1"},
          {"GLIMPSOR_CAPTURE_MODE", "page"},
          {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
          {"GLIMPSOR_CHROMIUM_TIMEOUT", "90s"},
          {"GLIMPSOR_CHROMIUM_WIDTH", "640"},
          {"GLIMPSOR_CHROMIUM_HEIGHT", "480"},
          {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
          {"GLIMPSOR_RILL_PORT", std::to_string(broker)}};
}

testing::HttpResponse Post(std::uint16_t port, const Json& body, const std::string& trace) {
  return testing::Send(
      testing::HttpRequest{"POST",
                           "http://" + Addr(port) + "/",
                           {"Content-Type: application/json", "X-B3-TraceId: " + trace},
                           body.dump(),
                           std::chrono::seconds(150)});
}

TEST(JsonCapture, TheTargetsContextReachesThePageAndNoSecretLeaks) {
  support::pages::PageServer pages;
  support::pages::PageServer other;  // another origin (port) of the same page
  other.Set("/other.png", Answer(200, "", "image/png"));
  pages.Set("/own.png", Answer(200, "", "image/png"));
  pages.Set("/dir/pic.png", Answer(200, "", "image/png"));
  pages.SetHtml("/headers", "<html><body><img src='/own.png'><img src='" + other.Url("/other.png") +
                                "'><script>fetch('" + other.Url("/other.png") +
                                "?fetch')</script></body></html>");
  pages.SetHtml("/seen", Verdict("true", kSeen));
  pages.SetHtml("/identity",
                Verdict("navigator.userAgent.startsWith('Custom/1.0 ') && "
                        "navigator.language==='de-DE' && "
                        "Intl.DateTimeFormat().resolvedOptions().timeZone==='Asia/Tokyo'",
                        kSeen));
  pages.SetHtml("/device", Verdict("true"));
  pages.SetHtml("/plain", "<html><body>plain</body></html>");
  pages.Answer("/basic", [](const Received& r) {
    if (r.Header("authorization") == kBasic) return Answer(200, Verdict("true"));
    return Answer(401, Verdict("false"), "text/html",
                  {{"WWW-Authenticate", "Basic realm=\"reports\""}});
  });

  rill_broker::Options opts;
  opts.hb_count = -1;
  rill_broker::Peer peer(opts);
  const std::uint16_t port = testing::FreePort();
  e2e::Binary g(Settings(port, peer.Port()));
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();

  const Json devices =
      Json::parse(testing::Get("http://" + Addr(port) + "/devices").body, nullptr, false);
  ASSERT_TRUE(devices.is_array() && !devices.empty()) << devices;

  // The User-Agent headers the page server received, to send to the service itself.
  std::vector<std::string> seen_agents;
  std::vector<std::string> traces;
  int next_trace = 0;
  auto capture = [&](const Json& body) {
    char trace[17];
    std::snprintf(trace, sizeof trace, "c0de0000000000%02x", ++next_trace);
    traces.push_back(trace);
    return Post(port, body, trace);
  };

  struct Case {
    std::string what;
    Json body;
    long status;
    std::function<void(const testing::HttpResponse&)> check;
  };
  std::vector<Case> cases = {
      {"headers",
       {{"url", pages.Url("/headers")},
        {"headers", {{"X-Team-Token", kHeaderSecret}, {"Accept-Language", "fr-CH"}}}},
       200,
       [&](const testing::HttpResponse&) {
         for (const char* path : {"/headers", "/own.png"}) {
           auto got = pages.Requests(path);
           ASSERT_EQ(got.size(), 1u) << path;
           EXPECT_EQ(got[0].Header("x-team-token"), kHeaderSecret) << path;
           EXPECT_EQ(got[0].Header("accept-language"), "fr-CH") << path;
         }
         ASSERT_TRUE(testing::Eventually([&] { return other.Requests("/other.png").size() >= 2; }))
             << "the image and the fetch of the other origin";
         for (const auto& r : other.Requests("/other.png")) {
           EXPECT_EQ(r.Header("x-team-token"), "") << r.target << " is another origin";
           EXPECT_NE(r.Header("accept-language"), "fr-CH") << r.target;
         }
       }},
      {"cookies",
       {{"url", pages.Url("/seen")},
        {"cookies",
         {{{"name", "sid"}, {"value", kCookieSecret}},
          {{"name", "scoped"}, {"value", kScopedSecret}, {"domain", "127.0.0.1"}, {"path", "/"}},
          {{"name", "hidden"}, {"value", "h1"}, {"http_only", true}}}}},
       200,
       [&](const testing::HttpResponse&) {
         auto got = pages.Requests("/seen");
         ASSERT_FALSE(got.empty());
         const std::string sent = got.back().Header("cookie");
         for (const std::string& c :
              {std::string("sid=") + kCookieSecret, std::string("scoped=") + kScopedSecret,
               std::string("hidden=h1")})
           EXPECT_THAT(sent, HasSubstr(c));
         ASSERT_TRUE(testing::Eventually([&] { return !pages.Requests("/report").empty(); }));
         const std::string report = pages.Requests("/report").back().target;
         EXPECT_THAT(report, HasSubstr(std::string("sid%3D") + kCookieSecret));
         EXPECT_THAT(report, Not(HasSubstr("hidden"))) << "an http-only cookie seen by script";
       }},
      {"a Basic login",
       {{"url", pages.Url("/basic")},
        {"authenticate", {{"username", "ada"}, {"password", kPassword}}}},
       200,
       [&](const testing::HttpResponse& r) {
         EXPECT_EQ(r.Header("X-Target-Status"), "200");
         EXPECT_EQ(Middle(r.body), kGreen);
       }},
      {"a wrong password",
       {{"url", pages.Url("/basic")},
        {"authenticate", {{"username", "ada"}, {"password", "pw-marker-0000"}}}},
       200,
       [&](const testing::HttpResponse& r) {
         EXPECT_EQ(r.Header("X-Target-Status"), "401");
         EXPECT_EQ(Middle(r.body), kRed);
       }},
      {"user agent, locale and time zone",
       {{"url", pages.Url("/identity")},
        {"user_agent", "Custom/1.0"},
        {"locale", "de-DE"},
        {"timezone", "Asia/Tokyo"}},
       200,
       [&](const testing::HttpResponse& r) {
         const auto reports = pages.Requests("/report");
         EXPECT_EQ(Middle(r.body), kGreen) << (reports.empty() ? "" : reports.back().target);
         auto got = pages.Requests("/identity");
         ASSERT_EQ(got.size(), 1u);
         EXPECT_THAT(got[0].Header("user-agent"), ::testing::StartsWith("Custom/1.0 "));
         EXPECT_THAT(got[0].Header("accept-language"), ::testing::StartsWith("de-DE"));
         seen_agents.push_back(got[0].Header("user-agent"));
       }},
      {"html with base_url",
       {{"html", std::string("<html><body style='margin:0;background:rgb(0,160,0)'><p>") +
                     kHtmlSecret + "</p><img src='pic.png'><div style='height:100vh'></div>" +
                     "</body></html>"},
        {"base_url", pages.Url("/dir/page.html")}},
       200,
       [&](const testing::HttpResponse& r) {
         EXPECT_EQ(Middle(r.body), kGreen);
         EXPECT_TRUE(pages.Requests("/dir/page.html").empty()) << "the document was fetched";
         auto pic = pages.Requests("/dir/pic.png");
         ASSERT_EQ(pic.size(), 1u) << "the relative image was not loaded";
         EXPECT_EQ(pic[0].Header("referer"), pages.Url("/dir/page.html"));
       }},
  };
  // Each device gives its viewport times its scale; an explicit width overrides the device's.
  auto sized = [&](double width, double height, double scale) {
    return [&, width, height, scale](const testing::HttpResponse& r) {
      const support::pages::PngSize want{static_cast<std::uint32_t>(std::lround(width * scale)),
                                         static_cast<std::uint32_t>(std::lround(height * scale))};
      EXPECT_EQ(support::pages::ReadPngSize(r.body), want);
      seen_agents.push_back(pages.Requests("/device").back().Header("user-agent"));
    };
  };
  for (const Json& d : devices) {
    cases.push_back({"device " + d.value("name", ""),
                     {{"url", pages.Url("/device")}, {"device", d["name"]}},
                     200,
                     sized(d["width"], d["height"], d["scale"])});
  }
  const Json& phone = devices.front();
  cases.push_back({"device " + phone.value("name", "") + " at width 500",
                   {{"url", pages.Url("/device")}, {"device", phone["name"]}, {"width", 500}},
                   200,
                   sized(500, phone["height"], phone["scale"])});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpResponse r = capture(c.body);
    ASSERT_EQ(r.status, c.status) << r.error << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    c.check(r);
  }

  // Every user agent a target saw carries the service's mark: the service refuses it.
  ASSERT_FALSE(seen_agents.empty());
  for (const std::string& agent : seen_agents) {
    SCOPED_TRACE(agent);
    testing::HttpResponse r = testing::Get("http://" + Addr(port) + "/?url=" + pages.Url("/plain"),
                                           {"User-Agent: " + agent});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("message", ""),
              "the service does not capture itself");
  }
  EXPECT_EQ(pages.Hits("/plain"), 0u);

  // The warm worker's next job, with none of those members, sees none of them.
  const std::size_t reports = pages.Requests("/report").size();
  testing::HttpResponse plain = capture({{"url", pages.Url("/seen")}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(support::pages::ReadPngSize(plain.body), (support::pages::PngSize{640, 480}))
      << "a device's viewport or scale carried over";
  const Received next = pages.Requests("/seen").back();
  EXPECT_EQ(next.Header("x-team-token"), "");
  EXPECT_EQ(next.Header("cookie"), "");
  EXPECT_EQ(next.Header("authorization"), "");
  EXPECT_THAT(next.Header("user-agent"), Not(HasSubstr("Custom")));
  EXPECT_THAT(next.Header("user-agent"), Not(HasSubstr("Mobile")));
  EXPECT_THAT(next.Header("accept-language"), Not(HasSubstr("de")));
  ASSERT_TRUE(testing::Eventually([&] { return pages.Requests("/report").size() > reports; }));
  const std::string seen = pages.Requests("/report").back().target;
  for (const char* leftover :
       {"Custom", "Mobile", "lang=de", "tz=Asia", "sid", "scoped", "touch=true"}) {
    EXPECT_THAT(seen, Not(HasSubstr(leftover)));
  }
  EXPECT_THAT(seen, HasSubstr("&width=640"));

  // The secrets reached the pages; the log shows the members by name and size only.
  auto published = [&](const std::string& trace) {
    for (const auto& rec : peer.Records()) {
      if (rec.route == "logs.glimpsor." + trace &&
          rec.payload.find("\"request processed\"") != std::string::npos)
        return true;
    }
    return false;
  };
  for (const std::string& trace : traces) {
    EXPECT_TRUE(testing::Eventually([&] { return published(trace); }))
        << trace << ": records received: " << peer.RecordCount();
  }
  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  const std::string log = g.LogText();
  EXPECT_FALSE(g.Find({"[DEBUG] request received", "\"headers\":"}).empty()) << log;
  for (const char* secret : {kHeaderSecret, kCookieSecret, kScopedSecret, kPassword,
                             "pw-marker-0000", kHtmlSecret, "YWRhOnB3LW1hcmtlci01YzFl"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(g.Output(), Not(HasSubstr(secret)));
    for (const auto& rec : peer.Records()) {
      EXPECT_THAT(rec.payload, Not(HasSubstr(secret))) << rec.route;
    }
  }
  peer.Stop();
}

// Under the public policy a document's base address is judged as a page's address: a private one
// is refused before anything is queued, and nothing is asked of it; a listed host's is loaded.
TEST(JsonCapture, APrivateBaseAddressIsRefusedUnderThePublicPolicy) {
  support::pages::PageServer pages;
  pages.Set("/dir/pic.png", Answer(200, "", "image/png"));
  const std::uint16_t port = testing::FreePort();
  auto settings = Settings(port, testing::FreePort());
  settings["GLIMPSOR_TARGET_POLICY"] = "public";
  settings["GLIMPSOR_TARGET_HOSTS"] = "localhost";
  e2e::Binary g(settings);
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();
  const std::string html = "<html><body><img src='pic.png'></body></html>";
  const std::string listed = "http://localhost:" + std::to_string(pages.Port()) + "/dir/";

  testing::HttpResponse refused =
      Post(port, {{"html", html}, {"base_url", pages.Url("/dir/")}}, "c0de0000000000a1");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Json::parse(refused.body, nullptr, false).value("message", ""),
            "target address is not allowed")
      << refused.body;
  EXPECT_EQ(pages.Hits("/dir/pic.png"), 0u);

  testing::HttpResponse loaded =
      Post(port, {{"html", html}, {"base_url", listed}}, "c0de0000000000a2");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(pages.Hits("/dir/pic.png"), 1u);

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
}

}  // namespace
}  // namespace glimpsor
