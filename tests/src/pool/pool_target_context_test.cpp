// The target's context of a capture with real Chromium, in each capture mode, on servers on
// loopback that record every request they receive: headers for the target's origin only, cookies,
// HTTP logins (Basic and Digest, right and wrong), user agent with the pool's mark kept, locale,
// time zone, mobile and touch, documents sent in the request, and that a worker's next job keeps
// none of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// One request as a server received it: the target (path and query) and the headers, their names
// in lower case.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};
};

// An HTTP server on 127.0.0.1 that records every request and answers it with what the test's
// function says (404 when it has none).
class RecordingServer {
 public:
  using Handler = std::function<std::optional<Answer>(const Received&)>;

  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RecordingServer() {
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The requests for `path` (without the query).
  std::vector<Received> For(const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : Requests()) {
      if (r.Path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      auto [ec] = co_await acceptor_.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(sock), asio::detached);
    }
  }
  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(*sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Received r{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& f : req) {
        r.headers[core::Lower(std::string(f.name_string()))] = std::string(f.value());
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      Answer a = handler_(r).value_or(Answer{404, "not found", "text/plain"});
      http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
      res.set(http::field::content_type, a.content_type);
      res.set(http::field::cache_control, "no-store");
      for (const auto& [name, value] : a.headers)
        res.set(name, value);
      res.keep_alive(req.keep_alive());
      res.body() = a.body;
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::thread thread_;
};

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
  TargetContextPool()
      : target_([this](const Received& r) { return Answer_(r); }),
        other_([](const Received& r) -> std::optional<Answer> {
          if (r.Path() == "/other.png") return Answer{200, "", "image/png"};
          return std::nullopt;
        }) {}

  std::optional<Answer> Answer_(const Received& r) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(r.Path());
    if (it != pages_.end()) return it->second(r);
    return std::nullopt;
  }
  void Serve(const std::string& path, std::function<Answer(const Received&)> f) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(f);
  }
  void ServeHtml(const std::string& path, std::string html) {
    Serve(path, [html](const Received&) { return Answer{200, html}; });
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
    auto reports = target_.For("/report");
    return reports.empty() ? "" : reports.back().target;
  }

  std::mutex mu_;
  std::map<std::string, std::function<Answer(const Received&)>> pages_;
  RecordingServer target_;
  RecordingServer other_;  // another origin of the same page
};

TEST_P(TargetContextPool, HeadersGoToTheTargetsOriginOnly) {
  ServeHtml("/page", "<html><body><img src='/own.png'><img src='" + other_.Url("/other.png") +
                         "'><script>fetch('" + other_.Url("/other.png") +
                         "?fetch')</script></body></html>");
  Serve("/own.png", [](const Received&) { return Answer{200, "", "image/png"}; });
  Start(1);
  CaptureRequest request{target_.Url("/page")};
  request.options.target.headers = {{"X-Team-Token", "t0k3n"}, {"Accept", "text/html"}};
  ExpectImage(Capture(request), "headers");

  for (const char* path : {"/page", "/own.png"}) {
    auto got = target_.For(path);
    ASSERT_FALSE(got.empty()) << path;
    for (const auto& r : got) {
      EXPECT_EQ(r.Header("x-team-token"), "t0k3n") << path;
      EXPECT_EQ(r.Header("accept"), "text/html") << path << ": replaces the browser's own";
      EXPECT_TRUE(FromOwnBrowser(r.Header("user-agent"))) << path;
    }
  }
  ASSERT_TRUE(Eventually([&] { return other_.For("/other.png").size() >= 2; }));
  for (const auto& r : other_.Requests()) {
    EXPECT_EQ(r.Header("x-team-token"), "") << r.target << " is another origin";
    EXPECT_NE(r.Header("accept"), "text/html") << r.target;
  }
}

TEST_P(TargetContextPool, CookiesAreSetBeforeTheNavigation) {
  ServeHtml("/page", Verdict("true", "'cookie='+encodeURIComponent(document.cookie)"));
  Start(1);
  CaptureRequest request{target_.Url("/page")};
  request.options.target.cookies = {
      {.name = "session", .value = "s1"},
      {.name = "scoped", .value = "d1", .domain = "127.0.0.1", .path = "/"},
      {.name = "hidden", .value = "h1", .http_only = true},
      {.name = "elsewhere", .value = "x1", .path = "/other/"},
  };
  ExpectImage(Capture(request), "cookies");
  auto page = target_.For("/page");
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
        return Answer{200, kGreenPage};
      }
      const std::string challenge = digest ? std::string("Digest realm=\"") + kRealm +
                                                 "\", qop=\"auth\", nonce=\"" + kNonce +
                                                 "\", algorithm=MD5"
                                           : std::string("Basic realm=\"") + kRealm + "\"";
      return Answer{401, kDenied, "text/html", {{"WWW-Authenticate", challenge}}};
    };
  };
  Serve("/basic", guarded(false));
  Serve("/digest", guarded(true));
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
    CaptureRequest request{target_.Url(c.path)};
    request.options.target.authenticate = Login{kUser, c.password};
    Delivery d = Capture(request);
    EXPECT_EQ(Colour(d), c.colour);
    if (d.Shot()) {
      EXPECT_EQ(d.Shot()->target_status, c.status);
    }
  }
  // Without a login the browser answers no challenge: the navigation fails, as it always did.
  ExpectFailure(Capture(CaptureRequest{target_.Url("/basic")}), target_.Url("/basic"),
                "unable to navigate to url", "ERR_INVALID_AUTH_CREDENTIALS");
}

TEST_P(TargetContextPool, IdentityIsSeenByThePageAndItsServer) {
  ServeHtml("/page",
            Verdict("navigator.userAgent.startsWith('Reach/1.0 ') && navigator.language==='de-DE'"
                    " && Intl.DateTimeFormat().resolvedOptions().timeZone==='Asia/Tokyo'"
                    " && Intl.DateTimeFormat().resolvedOptions().locale==='de-DE'",
                    kSeen));
  Start(1);
  CaptureRequest request{target_.Url("/page")};
  request.options.target.user_agent = "Reach/1.0";
  request.options.target.locale = "de-DE";
  request.options.target.timezone = "Asia/Tokyo";
  Delivery d = Capture(request);
  EXPECT_EQ(Colour(d), kGreen) << LastReport();
  auto page = target_.For("/page");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Header("user-agent"), MarkedUserAgent("Reach/1.0"));
  EXPECT_TRUE(page[0].Header("accept-language").starts_with("de-DE"))
      << page[0].Header("accept-language");
  EXPECT_NE(LastReport().find(SelfMark()), std::string::npos) << "the page reads the mark too";

  // A language alone keeps the browser's own user agent, and its mark.
  CaptureRequest german{target_.Url("/page")};
  german.options.target.locale = "de-DE";
  Capture(german);
  page = target_.For("/page");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(FromOwnBrowser(page[1].Header("user-agent"))) << page[1].Header("user-agent");
  EXPECT_FALSE(page[1].Header("user-agent").starts_with("Reach"));
  EXPECT_TRUE(page[1].Header("accept-language").starts_with("de-DE"));
  // A User-Agent header keeps the mark as well.
  CaptureRequest header{target_.Url("/page")};
  header.options.target.headers = {{"User-Agent", "Header/2"}};
  Capture(header);
  page = target_.For("/page");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2].Header("user-agent"), MarkedUserAgent("Header/2"));
}

TEST_P(TargetContextPool, MobileAndTouchAreSeenByThePage) {
  ServeHtml("/page",
            Verdict("matchMedia('(pointer: coarse)').matches && 'ontouchstart' in window", kSeen));
  Start(1);
  CaptureRequest request{target_.Url("/page")};
  request.options.width = 400;
  request.options.target.touch = true;
  request.options.target.mobile = true;
  EXPECT_EQ(Colour(Capture(request)), kGreen) << LastReport();
  // A mobile viewport without a viewport meta tag lays the page out at the browser's default
  // width for such pages, wider than the screen.
  EXPECT_EQ(LastReport().find("&width=400"), std::string::npos) << LastReport();
}

TEST_P(TargetContextPool, DocumentSentInTheRequest) {
  Serve("/dir/pic.png", [](const Received&) { return Answer{200, "", "image/png"}; });
  Start(1);
  // With a base address: its relative links are the server's, the document is not.
  CaptureRequest based{target_.Url("/dir/page.html")};
  based.html =
      "<html><body style='margin:0;background:rgb(0,160,0)'><img src='pic.png'>"
      "<div style='height:100vh'></div></body></html>";
  based.options.target.headers = {{"X-Team-Token", "t0k3n"}};
  Delivery d = Capture(based);
  EXPECT_EQ(Colour(d), kGreen);
  if (d.Shot()) {
    EXPECT_EQ(d.Shot()->target_status, 200);
  }
  EXPECT_TRUE(target_.For("/dir/page.html").empty()) << "the document was fetched";
  auto pic = target_.For("/dir/pic.png");
  ASSERT_EQ(pic.size(), 1u);
  EXPECT_EQ(pic[0].Header("x-team-token"), "t0k3n");
  EXPECT_EQ(pic[0].Header("referer"), target_.Url("/dir/page.html"));

  // Without one: the document is shown in a blank page (whose requests to loopback addresses the
  // browser's own rules for pages without an address may refuse, so none is asked for here).
  CaptureRequest bare{""};
  bare.html =
      "<html><body style='margin:0'><div id='sent' style='height:100vh;"
      "background:rgb(0,160,0)'></div></body></html>";
  bare.options.wait_for = "#sent";
  EXPECT_EQ(Colour(Capture(bare)), kGreen);
}

TEST_P(TargetContextPool, NothingCarriesOverToTheNextJob) {
  ServeHtml("/page", Verdict("true", kSeen));
  Start(1);
  CaptureRequest dressed{target_.Url("/page")};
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

  ExpectImage(Capture(CaptureRequest{target_.Url("/page")}), "plain");
  auto page = target_.For("/page");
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

}  // namespace
}  // namespace glimpsor::pool::testing
