// The target's context of a capture with real Chromium, in each capture mode, on servers on
// loopback that record every request they receive (PageServer::Requests): headers for the target's
// origin only, cookies, HTTP logins (Basic and Digest, right and wrong), user agent with the pool's
// mark kept, locale, time zone, mobile and touch, documents sent in the request, and that a
// worker's next job keeps none of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/text.hpp"
#include "src/pool/mark.hpp"
#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pixels.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

using pages::Received;

// A page of `status` with `body`, and further response headers.
pages::Page Answer(int status, std::string body, std::string type = "text/html; charset=utf-8",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  pages::Page p;
  p.status = status;
  p.body = std::move(body);
  p.content_type = std::move(type);
  p.headers = std::move(headers);
  return p;
}

std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// The value of `key` in a Digest Authorization header (quoted or not).
std::string DigestField(const std::string& header, const std::string& key) {
  std::size_t at = 0;
  while ((at = header.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ',') break;
    ++at;
  }
  if (at == std::string::npos) return "";
  std::size_t v = at + key.size() + 1;
  if (v < header.size() && header[v] == '"') {
    return header.substr(v + 1, header.find('"', v + 1) - v - 1);
  }
  return header.substr(v, header.find(',', v) - v);
}

constexpr const char* kUser = "ada";
constexpr const char* kPassword = "s3cret pass";
constexpr const char* kRealm = "reports";
constexpr const char* kNonce = "5e1f0c3a9b";

// Whether the request's Authorization answers this server's Digest challenge for kUser.
bool DigestValid(const Received& r) {
  const std::string h = r.Header("authorization");
  if (!h.starts_with("Digest ")) return false;
  const std::string ha1 = Md5Hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
  const std::string ha2 = Md5Hex(r.method + ":" + DigestField(h, "uri"));
  const std::string want =
      Md5Hex(ha1 + ":" + kNonce + ":" + DigestField(h, "nc") + ":" + DigestField(h, "cnonce") +
             ":" + DigestField(h, "qop") + ":" + ha2);
  return DigestField(h, "username") == kUser && DigestField(h, "response") == want;
}

constexpr pages::Rgba kGreen{0, 160, 0, 255};
constexpr pages::Rgba kRed{200, 0, 0, 255};

// A page painted green when `condition` holds in it, else red, that reports `report` (a
// JavaScript expression giving a query string) to /report first.
std::string Verdict(const std::string& condition, const std::string& report = "''") {
  return "<html><body style='margin:0'><div style='height:100vh'></div><script>"
         "document.body.style.background=(" +
         condition +
         ")?'rgb(0,160,0)':'rgb(200,0,0)';"
         "fetch('/report?'+(" +
         report + "),{cache:'no-store'}).then(r=>r.text());</script></body></html>";
}

const std::string kGreenPage =
    "<html><body style='margin:0;background:rgb(0,160,0)'><div style='height:100vh'></div>"
    "</body></html>";
const std::string kDenied =
    "<html><body style='margin:0;background:rgb(200,0,0)'>denied<div style='height:100vh'>"
    "</div></body></html>";

// What a page sees of who it is shown to, as a query string.
const char* const kSeen =
    "'ua='+encodeURIComponent(navigator.userAgent)+'&lang='+navigator.language"
    "+'&tz='+Intl.DateTimeFormat().resolvedOptions().timeZone"
    "+'&intl='+Intl.DateTimeFormat().resolvedOptions().locale"
    "+'&cookie='+encodeURIComponent(document.cookie)"
    "+'&coarse='+matchMedia('(pointer: coarse)').matches+'&touch='+('ontouchstart' in window)"
    "+'&width='+document.documentElement.clientWidth";

class TargetContextPool : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    other_.Set("/other.png", Answer(200, "", "image/png"));
  }

  // The colour at the middle of the delivered picture.
  pages::Rgba Colour(const Delivery& d) {
    const std::string* image = d.Image();
    EXPECT_NE(image, nullptr) << d.Describe();
    if (!image) return {};
    auto px = pages::DecodePng(*image);
    EXPECT_TRUE(px);
    return px ? px->At(px->width / 2, px->height / 2) : pages::Rgba{};
  }

  // The query of the last /report the target's server received.
  std::string LastReport() {
    auto reports = server_.Requests("/report");
    return reports.empty() ? "" : reports.back().target;
  }

  pages::PageServer other_;  // another origin of the same page
};

TEST_P(TargetContextPool, HeadersGoToTheTargetsOriginOnly) {
  server_.SetHtml("/page", "<html><body><img src='/own.png'><img src='" + other_.Url("/other.png") +
                               "'><script>fetch('" + other_.Url("/other.png") +
                               "?fetch')</script></body></html>");
  server_.Set("/own.png", Answer(200, "", "image/png"));
  Start(1);
  CaptureRequest request{server_.Url("/page")};
  request.options.target.headers = {{"X-Team-Token", "t0k3n"}, {"Accept", "text/html"}};
  ExpectImage(Capture(request), "headers");

  for (const char* path : {"/page", "/own.png"}) {
    auto got = server_.Requests(path);
    ASSERT_FALSE(got.empty()) << path;
    for (const auto& r : got) {
      EXPECT_EQ(r.Header("x-team-token"), "t0k3n") << path;
      EXPECT_EQ(r.Header("accept"), "text/html") << path << ": replaces the browser's own";
      EXPECT_TRUE(FromOwnBrowser(r.Header("user-agent"))) << path;
    }
  }
  ASSERT_TRUE(Eventually([&] { return other_.Requests("/other.png").size() >= 2; }));
  for (const auto& r : other_.Requests("/other.png")) {
    EXPECT_EQ(r.Header("x-team-token"), "") << r.target << " is another origin";
    EXPECT_NE(r.Header("accept"), "text/html") << r.target;
  }
}

TEST_P(TargetContextPool, CookiesAreSetBeforeTheNavigation) {
  server_.SetHtml("/page", Verdict("true", "'cookie='+encodeURIComponent(document.cookie)"));
  Start(1);
  CaptureRequest request{server_.Url("/page")};
  request.options.target.cookies = {
      {.name = "session", .value = "s1"},
      {.name = "scoped", .value = "d1", .domain = "127.0.0.1", .path = "/"},
      {.name = "hidden", .value = "h1", .http_only = true},
      {.name = "elsewhere", .value = "x1", .path = "/other/"},
  };
  ExpectImage(Capture(request), "cookies");
  auto page = server_.Requests("/page");
  ASSERT_EQ(page.size(), 1u);
  const std::string sent = page[0].Header("cookie");
  for (const char* c : {"session=s1", "scoped=d1", "hidden=h1"}) {
    EXPECT_NE(sent.find(c), std::string::npos) << c << " in " << sent;
  }
  EXPECT_EQ(sent.find("elsewhere"), std::string::npos) << "a cookie of another path: " << sent;
  const std::string seen = LastReport();
  EXPECT_NE(seen.find("session%3Ds1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("scoped%3Dd1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("hidden"), std::string::npos) << "an http-only cookie seen by script";
}

TEST_P(TargetContextPool, LoginAnswersBasicAndDigestChallenges) {
  const std::string basic = "Basic " + Base64(std::string(kUser) + ":" + kPassword);
  auto guarded = [basic](bool digest) {
    return [basic, digest](const Received& r) {
      if (digest ? DigestValid(r) : r.Header("authorization") == basic) {
        return Answer(200, kGreenPage);
      }
      const std::string challenge = digest ? std::string("Digest realm=\"") + kRealm +
                                                 "\", qop=\"auth\", nonce=\"" + kNonce +
                                                 "\", algorithm=MD5"
                                           : std::string("Basic realm=\"") + kRealm + "\"";
      return Answer(401, kDenied, "text/html", {{"WWW-Authenticate", challenge}});
    };
  };
  server_.Answer("/basic", guarded(false));
  server_.Answer("/digest", guarded(true));
  Start(1);
  struct Case {
    const char* path;
    const char* password;
    int status;
    pages::Rgba colour;
  };
  const Case cases[] = {
      {"/basic", kPassword, 200, kGreen},
      {"/digest", kPassword, 200, kGreen},
      {"/basic", "wrong", 401, kRed},
      {"/digest", "wrong", 401, kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.password);
    CaptureRequest request{server_.Url(c.path)};
    request.options.target.authenticate = Login{kUser, c.password};
    Delivery d = Capture(request);
    EXPECT_EQ(Colour(d), c.colour);
    if (d.Shot()) {
      EXPECT_EQ(d.Shot()->target_status, c.status);
    }
  }
  // Without a login the browser answers no challenge: the navigation fails, as it always did.
  ExpectFailure(Capture(CaptureRequest{server_.Url("/basic")}), server_.Url("/basic"),
                "unable to navigate to url", "ERR_INVALID_AUTH_CREDENTIALS");
}

TEST_P(TargetContextPool, IdentityIsSeenByThePageAndItsServer) {
  server_.SetHtml(
      "/page",
      Verdict("navigator.userAgent.startsWith('Reach/1.0 ') && navigator.language==='de-DE'"
              " && Intl.DateTimeFormat().resolvedOptions().timeZone==='Asia/Tokyo'"
              " && Intl.DateTimeFormat().resolvedOptions().locale==='de-DE'",
              kSeen));
  Start(1);
  CaptureRequest request{server_.Url("/page")};
  request.options.target.user_agent = "Reach/1.0";
  request.options.target.locale = "de-DE";
  request.options.target.timezone = "Asia/Tokyo";
  Delivery d = Capture(request);
  EXPECT_EQ(Colour(d), kGreen) << LastReport();
  auto page = server_.Requests("/page");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Header("user-agent"), MarkedUserAgent("Reach/1.0"));
  EXPECT_TRUE(page[0].Header("accept-language").starts_with("de-DE"))
      << page[0].Header("accept-language");
  EXPECT_NE(LastReport().find(SelfMark()), std::string::npos) << "the page reads the mark too";

  // A language alone keeps the browser's own user agent, and its mark.
  CaptureRequest german{server_.Url("/page")};
  german.options.target.locale = "de-DE";
  Capture(german);
  page = server_.Requests("/page");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(FromOwnBrowser(page[1].Header("user-agent"))) << page[1].Header("user-agent");
  EXPECT_FALSE(page[1].Header("user-agent").starts_with("Reach"));
  EXPECT_TRUE(page[1].Header("accept-language").starts_with("de-DE"));
  // A User-Agent header keeps the mark as well.
  CaptureRequest header{server_.Url("/page")};
  header.options.target.headers = {{"User-Agent", "Header/2"}};
  Capture(header);
  page = server_.Requests("/page");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2].Header("user-agent"), MarkedUserAgent("Header/2"));
}

TEST_P(TargetContextPool, MobileAndTouchAreSeenByThePage) {
  server_.SetHtml(
      "/page",
      Verdict("matchMedia('(pointer: coarse)').matches && 'ontouchstart' in window", kSeen));
  Start(1);
  CaptureRequest request{server_.Url("/page")};
  request.options.width = 400;
  request.options.target.touch = true;
  request.options.target.mobile = true;
  EXPECT_EQ(Colour(Capture(request)), kGreen) << LastReport();
  // A mobile viewport without a viewport meta tag lays the page out at the browser's default
  // width for such pages, wider than the screen.
  EXPECT_EQ(LastReport().find("&width=400"), std::string::npos) << LastReport();
}

TEST_P(TargetContextPool, DocumentSentInTheRequest) {
  server_.Set("/dir/pic.png", Answer(200, "", "image/png"));
  Start(1);
  // With a base address: its relative links are the server's, the document is not.
  CaptureRequest based{server_.Url("/dir/page.html")};
  based.html =
      "<html><body style='margin:0;background:rgb(0,160,0)'><img src='pic.png'>"
      "<div style='height:100vh'></div></body></html>";
  Delivery d = Capture(based);
  EXPECT_EQ(Colour(d), kGreen);
  if (d.Shot()) {
    EXPECT_EQ(d.Shot()->target_status, 200);
  }
  EXPECT_TRUE(server_.Requests("/dir/page.html").empty()) << "the document was fetched";
  auto pic = server_.Requests("/dir/pic.png");
  ASSERT_EQ(pic.size(), 1u);
  EXPECT_EQ(pic[0].Header("referer"), server_.Url("/dir/page.html"));

  // Without one: the document is shown in a blank page. (That page has no address: in the page
  // mode, once the page was cleared, the browser's own rules refuse its requests to loopback
  // addresses, so none is asked for here.)
  CaptureRequest bare{""};
  bare.html =
      "<html><body style='margin:0'><div id='sent' style='height:100vh;"
      "background:rgb(0,160,0)'></div></body></html>";
  bare.options.wait_for = "#sent";
  EXPECT_EQ(Colour(Capture(bare)), kGreen);
}

TEST_P(TargetContextPool, NothingCarriesOverToTheNextJob) {
  server_.SetHtml("/page", Verdict("true", kSeen));
  Start(1);
  CaptureRequest dressed{server_.Url("/page")};
  TargetContext& t = dressed.options.target;
  t.headers = {{"X-Team-Token", "t0k3n"}};
  t.cookies = {{.name = "session", .value = "s1"}};
  t.user_agent = "Reach/1.0";
  t.locale = "de-DE";
  t.timezone = "Asia/Tokyo";
  t.mobile = true;
  t.touch = true;
  ExpectImage(Capture(dressed), "dressed");
  const std::string dressed_seen = LastReport();
  EXPECT_NE(dressed_seen.find("tz=Asia/Tokyo"), std::string::npos) << dressed_seen;

  ExpectImage(Capture(CaptureRequest{server_.Url("/page")}), "plain");
  auto page = server_.Requests("/page");
  ASSERT_EQ(page.size(), 2u);
  const Received& plain = page[1];
  EXPECT_EQ(plain.Header("x-team-token"), "");
  EXPECT_EQ(plain.Header("cookie"), "");
  EXPECT_FALSE(plain.Header("user-agent").starts_with("Reach"));
  EXPECT_TRUE(FromOwnBrowser(plain.Header("user-agent")));
  EXPECT_FALSE(plain.Header("accept-language").starts_with("de"))
      << plain.Header("accept-language");
  const std::string seen = LastReport();
  for (const char* leftover :
       {"Reach", "lang=de", "tz=Asia/Tokyo", "intl=de", "session", "coarse=true", "touch=true"}) {
    EXPECT_EQ(seen.find(leftover), std::string::npos) << leftover << " in " << seen;
  }
  EXPECT_NE(seen.find("&width=800"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(Modes, TargetContextPool, kAllModes, ModeParamName);

// Under the public policy the base address of a document is judged as a page's address would be.
class TargetContextRule : public RealPoolBase {};

TEST_F(TargetContextRule, PrivateBaseAddressIsRefusedUnderPublic) {
  settings_.target_policy = config::TargetPolicy::Public;
  Start(1);
  CaptureRequest request{server_.Url("/plain")};
  request.html = "<html><body>sent</body></html>";
  ExpectFailure(Capture(request), server_.Url("/plain"), "unable to navigate to url",
                "ERR_BLOCKED_BY_CLIENT");
}

// Under a restricting rule every request pauses: the target's context applies to those the rule
// admits, the target's origin only.
TEST_F(TargetContextRule, AppliesToWhatARestrictingRuleAdmits) {
  settings_.target_policy = config::TargetPolicy::Public;
  settings_.target_hosts = {"localhost"};
  server_.SetHtml("/page", "<html><body><img src='/own.png'></body></html>");
  server_.Set("/own.png", Answer(200, "", "image/png"));
  Start(1);
  const std::string base = "http://localhost:" + std::to_string(server_.Port());
  CaptureRequest page{base + "/page"};
  page.options.target.headers = {{"X-Team-Token", "t0k3n"}};
  ExpectImage(Capture(page), "page");
  CaptureRequest sent{base + "/sent/"};
  sent.html = "<html><body><img src='../own.png'></body></html>";
  sent.options.target.headers = {{"X-Team-Token", "t0k3n"}};
  ExpectImage(Capture(sent), "document");
  EXPECT_TRUE(server_.Requests("/sent/").empty());
  auto own = server_.Requests("/own.png");
  ASSERT_EQ(own.size(), 2u) << "the page's image and the document's";
  for (const auto& r : server_.Requests("/page"))
    EXPECT_EQ(r.Header("x-team-token"), "t0k3n");
  for (const auto& r : own)
    EXPECT_EQ(r.Header("x-team-token"), "t0k3n");
}

}  // namespace
}  // namespace glimpsor::pool::testing
