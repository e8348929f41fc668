// The target's context as the driver takes it, without a browser: the target's origin as the
// browser writes it, the headers a paused request continues with, how challenges are answered,
// and what a request without a context gives (nothing to pause for, nothing to emulate).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/browser/target_access.hpp"
#include "src/pool/internal/target_context.hpp"
#include "src/pool/mark.hpp"

namespace glimpsor::pool {
namespace {

using browser::CanonicalOrigin;
using json = nlohmann::json;

TEST(TargetOrigin, AsTheBrowserWritesIt) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a/b?c#d", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM/", "http://example.com"},
      {"http://example.com:80/x", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://user:pw@host:81/", "http://host:81"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://[::1]/", "http://[::1]"},
      {"http://host:/", "http://host"},
      {"about:blank", ""},
      {"", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CanonicalOrigin(c.url), c.origin) << c.url;
}

TEST(TargetHeaders, ReplaceTheRequestsOwnWhateverTheirCase) {
  const json merged = browser::MergedHeaders({{"Accept", "*/*"}, {"User-Agent", "ua"}},
                                             {{"accept", "text/html"}, {"X-Token", "t"}});
  const json want = json::array({{{"name", "User-Agent"}, {"value", "ua"}},
                                 {{"name", "accept"}, {"value", "text/html"}},
                                 {{"name", "X-Token"}, {"value", "t"}}});
  EXPECT_EQ(merged, want);
}

TEST(TargetLogin, OnlyTheTargetsServerOnlyOnce) {
  browser::TargetAccess access;
  access.origin = "http://127.0.0.1:8080";
  access.login = browser::Credentials{"ada", "pw"};
  const json provide = {
      {"response", "ProvideCredentials"}, {"username", "ada"}, {"password", "pw"}};
  const json cancel = {{"response", "CancelAuth"}};
  struct Case {
    const char* source;
    const char* origin;
    bool asked_before;
    json answer;
  };
  const Case cases[] = {
      {"Server", "http://127.0.0.1:8080", false, provide},
      {"Server", "HTTP://127.0.0.1:8080/", false, provide},
      {"Server", "http://127.0.0.1:8080", true, cancel},   // the credentials were refused
      {"Server", "http://127.0.0.1:8081", false, cancel},  // another origin
      {"Server", "https://127.0.0.1:8080", false, cancel},
      {"Proxy", "http://127.0.0.1:8080", false, cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser::AuthAnswer(access, c.source, c.origin, c.asked_before), c.answer)
        << c.source << " " << c.origin << " " << c.asked_before;
  }
  access.login.reset();
  EXPECT_EQ(browser::AuthAnswer(access, "Server", "http://127.0.0.1:8080", false), cancel);
}

TEST(TargetContextOf, RequestWithoutOneAsksForNothing) {
  const CaptureRequest plain{"http://127.0.0.1:8080/page"};
  EXPECT_FALSE(AccessOf(plain).Any());
  EXPECT_FALSE(IdentityOf(plain.options.target).Any());

  CaptureRequest dressed{"http://127.0.0.1:8080/page"};
  dressed.options.target.headers = {{"User-Agent", "Header/1"}, {"X-Token", "t"}};
  dressed.options.target.user_agent = "Agent/2";
  dressed.html = "<p>sent</p>";
  const browser::TargetAccess access = AccessOf(dressed);
  EXPECT_EQ(access.origin, "http://127.0.0.1:8080");
  ASSERT_EQ(access.headers.size(), 2u);
  EXPECT_EQ(access.headers[0].second, MarkedUserAgent("Header/1")) << "the mark stays";
  EXPECT_EQ(access.headers[1].second, "t");
  EXPECT_EQ(access.document, "<p>sent</p>");
  EXPECT_EQ(IdentityOf(dressed.options.target).user_agent, MarkedUserAgent("Agent/2"));

  // A document alone pauses the requests to its base address's origin, and sends no headers.
  CaptureRequest based{"http://127.0.0.1:8080/dir/"};
  based.html = "<p>sent</p>";
  EXPECT_TRUE(AccessOf(based).Any());
  EXPECT_EQ(AccessOf(based).origin, "http://127.0.0.1:8080");
  EXPECT_TRUE(AccessOf(based).headers.empty());

  // A document without a base address is not fulfilled: there is no navigation to answer.
  CaptureRequest bare{""};
  bare.html = "<p>sent</p>";
  EXPECT_FALSE(AccessOf(bare).Any());
}

}  // namespace
}  // namespace glimpsor::pool
