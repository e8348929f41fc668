// Access tokens on real sockets: a served server with tokens set answers the image route 401
// without a valid token and takes a valid one, by header or by query, on to the endpoint (which
// then refuses the request for want of a page address); every other route stays open; headers too
// large for the transport are refused by it with a 4xx, and the server goes on serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

const char* const kToken = "tok-socket-5f6a";

class ServedWithTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    config::Settings settings;
    settings.server_address = "127.0.0.1:" + std::to_string(port_);
    settings.workers = 0;
    settings.api_tokens = std::string("tok-unused-0000,") + kToken;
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
                    std::vector<std::string> headers = {}) const {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.headers = std::move(headers);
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
      {"a wrong token", page, {"Authorization: Bearer tok-wrong-0000"}, false},
      {"a wrong query token", page + "&token=tok-wrong-0000", {}, false},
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

}  // namespace
}  // namespace glimpsor::server
