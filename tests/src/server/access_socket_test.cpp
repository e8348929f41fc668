// Who may ask, on real sockets: a served server with tokens set answers the image route 401
// without a valid token and takes a valid one, by header or by query, on to the endpoint (which
// then refuses the request for want of a page address); every other route stays open; headers too
// large for the transport are refused by it with a 4xx, and the server goes on serving. A client
// that keeps guessing is refused 429 past its limit; a token too short never starts a server; with
// listed hosts, a request for another host is refused 421, the health checks excepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/src/server/fixtures.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;
using testing::FreePort;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::MemorySink;

const char* const kToken = "tok-socket-5f6a-right";

class ServedWithTokens : public ::testing::Test {
 protected:
  virtual config::Settings Settings() const {
    config::Settings settings;
    settings.workers = 0;
    settings.api_tokens = std::string("tok-unused-0000-spare,") + kToken;
    return settings;
  }
  void SetUp() override {
    port_ = FreePort();
    config::Settings settings = Settings();
    settings.server_address = "127.0.0.1:" + std::to_string(port_);
    sink_ = std::make_shared<MemorySink>();
    auto made = Server::New(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink_));
    ASSERT_TRUE(made) << made.Reason();
    srv_ = *made;
    served_ = std::async(std::launch::async, [s = srv_] { return s->Serve(); });
    ASSERT_FALSE(sink_->WaitFor("glimpsor server listening on").empty()) << sink_->Text();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
    if (served_.valid()) {
      EXPECT_TRUE(served_.get());
    }
  }

  HttpResponse Call(const std::string& method, const std::string& target,
                    std::vector<std::string> headers = {}, std::string body = "") const {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    return testing::Send(req);
  }

  std::uint16_t port_ = 0;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Server> srv_;
  std::future<errors::Status> served_;
};

TEST_F(ServedWithTokens, TheImageRouteNeedsAValidToken) {
  // No page address: a request that passes the token check is refused by the endpoint itself.
  const std::string page = "/?width=320";
  const struct {
    const char* what;
    std::string target;
    std::vector<std::string> headers;
    bool accepted;
  } cases[] = {
      {"no token", page, {}, false},
      {"a wrong token", page, {"Authorization: Bearer tok-wrong-0000-socket"}, false},
      {"a wrong query token", page + "&token=tok-wrong-0000-socket", {}, false},
      {"an empty bearer token", page, {"Authorization: Bearer"}, false},
      {"basic credentials", page, {"Authorization: Basic dXNlcjpwYXNz"}, false},
      {"a 10 KiB credential",
       page,
       {"Authorization: Bearer " + std::string(10 * 1024, 'x')},
       false},
      {"the token by header", page, {"Authorization: Bearer " + std::string(kToken)}, true},
      {"the scheme in lower case", page, {"Authorization: bearer " + std::string(kToken)}, true},
      {"the token by query", page + "&token=" + kToken, {}, true},
      {"the token as the only parameter", "/?token=" + std::string(kToken), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = Call("GET", c.target, c.headers);
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.status << " " << r.error << ": " << r.body;
    Json body = Json::parse(r.body);
    if (c.accepted) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body["message"], "invalid target url: ");
      EXPECT_THAT(body.value("procedure", ""), ::testing::StartsWith("server::GetImage"));
      EXPECT_FALSE(r.HasHeader("WWW-Authenticate"));
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(body["code"], (Json{{"name", "Unauthorized"}, {"status", 401}}));
      EXPECT_EQ(body["message"], "a valid access token is required");
      EXPECT_FALSE(body.contains("error"));
    }
  }
  EXPECT_THAT(sink_->Text(), ::testing::Not(::testing::HasSubstr(kToken)));
}

TEST_F(ServedWithTokens, EveryOtherRouteStaysOpen) {
  const struct {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/health"},      {"GET", "/health/"}, {"GET", "/health-check"},
      {"GET", "/ready"},       {"GET", "/stats"},   {"GET", "/metrics"},
      {"GET", "/favicon.ico"}, {"OPTIONS", "/"},    {"OPTIONS", "/?url=http://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Call(c.method, c.target);
    EXPECT_NE(r.status, 0) << c.target << ": " << r.error;
    EXPECT_NE(r.status, 401) << c.method << " " << c.target << ": " << r.body;
    EXPECT_FALSE(r.HasHeader("WWW-Authenticate")) << c.target;
  }
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// An Authorization header beyond the transport's header limit never reaches the token check: the
// transport answers 431 itself and the server keeps serving.
TEST_F(ServedWithTokens, AHeaderOverTheLimitIsRefusedByTheTransport) {
  const std::string huge = "Bearer " + std::string(70 * 1024, 'x');
  std::string answer = testing::RawExchange(
      port_, "GET /?url=http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + huge +
                 "\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 431 ")) << answer.substr(0, 200);
  EXPECT_EQ(Call("GET", "/health").status, 200);
  EXPECT_EQ(Call("GET", "/").status, 401);
  EXPECT_EQ(Call("GET", "/?token=" + std::string(kToken)).status, 400);
}

// 50 wrong tokens in quick succession from one client, each with a 9 KB body: the first
// GLIMPSOR_AUTH_FAILURE_LIMIT (10) are 401, then the client is refused 429 with Retry-After for
// the rest of its second. Each 401 has its line, the 429s one line a second between them, and no
// such line holds the body (only the DEBUG line of each request received does).
TEST_F(ServedWithTokens, AClientThatKeepsGuessingIsRefusedPastTheLimit) {
  const std::string body(9 * 1024, 'q');
  std::vector<long> statuses;
  for (int i = 0; i < 50; ++i) {
    HttpResponse r =
        Call("GET", "/?url=http://127.0.0.1:1/",
             {"Authorization: Bearer tok-wrong-" + std::to_string(1000 + i) + "-guess"}, body);
    ASSERT_TRUE(r.status == 401 || r.status == 429) << i << ": " << r.status << " " << r.body;
    statuses.push_back(r.status);
    if (r.status == 429) {
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(Json::parse(r.body)["code"], (Json{{"name", "TooManyRequests"}, {"status", 429}}));
    }
  }
  const auto count = [&](long status) {
    return std::count(statuses.begin(), statuses.end(), status);
  };
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(statuses[i], 401) << i;
  EXPECT_GT(count(429), 0);
  // A refusal line only for a second that reached its 10 failures.
  const auto windows = count(401) / 10;
  EXPECT_EQ(sink_->Find({"[ERROR] a valid access token is required"}).size(),
            static_cast<std::size_t>(count(401)));
  const auto refusal_lines = sink_->Find({"[ERROR] too many failed access token attempts"}).size();
  EXPECT_GE(refusal_lines, 1u);
  EXPECT_LE(refusal_lines, static_cast<std::size_t>(windows));
  for (const std::string& line : sink_->Find({"[ERROR]"}))
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("qqqq")));
  EXPECT_THAT(sink_->Text(), ::testing::Not(::testing::HasSubstr("tok-wrong")));
  // The other routes stay open to the client.
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// A token shorter than 16 characters stops the server before it serves, with a message that names
// the setting and never the token.
TEST(AccessTokensAtStart, AShortTokenIsRefused) {
  for (const char* setting : {"tok-5", "tok-right-long-enough,tok-5", "0123456789abcde"}) {
    SCOPED_TRACE(setting);
    config::Settings settings;
    settings.workers = 0;
    settings.server_address = "127.0.0.1:" + std::to_string(FreePort());
    settings.api_tokens = setting;
    auto sink = std::make_shared<MemorySink>();
    auto made = Server::New(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink));
    ASSERT_FALSE(made);
    EXPECT_THAT(made.Reason(), ::testing::HasSubstr("GLIMPSOR_API_TOKENS: item "));
    EXPECT_THAT(made.Reason(), ::testing::HasSubstr(" of the list is shorter than 16 characters"));
    EXPECT_THAT(made.Reason(), ::testing::Not(::testing::HasSubstr("tok-5")));
    EXPECT_THAT(made.Reason(), ::testing::Not(::testing::HasSubstr("0123456789abcde")));
  }
}

// With GLIMPSOR_SERVER_HOSTS set: a listed Host, with or without a port, reaches the routes; an
// unlisted one (the address the client connected to included) is refused 421, but for the health
// checks.
class ServedForListedHosts : public ServedWithTokens {
 protected:
  config::Settings Settings() const override {
    config::Settings settings = ServedWithTokens::Settings();
    settings.server_hosts = {"glimpsor.test", "localhost"};
    return settings;
  }
};

TEST_F(ServedForListedHosts, OnlyListedHostsAreAnswered) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string path;
    std::string host;  // empty: the address connected to, as curl names it
    long status;
  } cases[] = {
      {"/", "glimpsor.test", 401},
      {"/", "glimpsor.test:" + port, 401},
      {"/", "LOCALHOST:" + port, 401},
      {"/?token=" + std::string(kToken), "glimpsor.test", 400},
      {"/", "", 421},
      {"/", "rebound.test:" + port, 421},
      {"/?token=" + std::string(kToken), "rebound.test", 421},
      {"/favicon.ico", "rebound.test", 421},
      {"/favicon.ico", "glimpsor.test", 200},
      {"/health", "", 200},
      {"/health", "rebound.test", 200},
      {"/ready", "rebound.test:" + port, 503},  // no workers: not ready, but answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " Host: " + c.host);
    std::vector<std::string> headers;
    if (!c.host.empty()) headers.push_back("Host: " + c.host);
    HttpResponse r = Call("GET", c.path, headers);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    if (c.status == 421) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(Json::parse(r.body)["code"], (Json{{"name", "Misdirected"}, {"status", 421}}));
    }
  }
}

}  // namespace
}  // namespace glimpsor::server
