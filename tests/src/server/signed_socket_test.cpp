// Signed links through a served server on loopback sockets, with access tokens on and no capture
// workers: a request the links let in reaches the endpoint, whose capture waits in the queue until
// the request's time is up;
// every kind of wrong link is refused with its status and message before it; POST /sign asks for a
// token and makes links that are let in; a key taken out of the key file stops its links; wrong
// signatures count toward the failed attempt limit, expired links do not; no secret or signature
// reaches the log; a short secret never starts a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/server/signing.hpp"
#include "tests/src/server/fixtures.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/temp_dir.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::MemorySink;
using ::testing::Not;

const char* const kToken = "tok-signed-7c1e-right";
const std::string kWebSecret = "web-secret-4b8e0c2a91d7f3e6a5c4b3d2";
const std::string kOldSecret = "old-secret-93f1c7d2e8a4b6c0f5e9d1a7";
const std::string kPage = "http://127.0.0.1:1/page";

class ServedWithSignedLinks : public ::testing::Test {
 protected:
  virtual std::int64_t FailureLimit() const { return 1000; }
  void SetUp() override {
    keys_file_ = dir_.Write("keys", "web:" + kWebSecret + "\nold:" + kOldSecret + "\n");
    port_ = testing::FreePort();
    config::Settings settings;
    settings.workers = 0;
    settings.api_tokens = kToken;
    settings.signing_keys = "@" + keys_file_;
    settings.auth_failure_limit = FailureLimit();
    // With no worker, a capture a link let in waits in the queue until the request's time is up.
    settings.server_timeout = std::chrono::milliseconds(300);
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
    for (const std::string& secret : {kWebSecret, kOldSecret, std::string(kToken)})
      EXPECT_THAT(sink_->Text(), Not(HasSubstr(secret)));
    for (const std::string& signature : signatures_)
      EXPECT_THAT(sink_->Text(), Not(HasSubstr(signature)));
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

  // A link signed with `key`, expiring `life` seconds from now; its signature is kept to be
  // looked for in the log.
  std::string Link(const SigningKey& key, std::int64_t life, LinkParameters request = {}) {
    if (request.empty()) request = {{"url", kPage}, {"width", "400"}};
    std::string link = SignLink(std::move(request), key, UnixNow() + life);
    signatures_.push_back(link.substr(link.size() - 64));
    return link;
  }

  // Whether `r` is the answer of a request let through to the endpoint: its capture ran out of
  // time in the queue.
  static bool Admitted(const HttpResponse& r) {
    return r.status == 500 && r.body.find("\"ContextTimeout\"") != std::string::npos;
  }

  testing::TempDir dir_{"glimpsor-signed"};
  std::string keys_file_;
  std::uint16_t port_ = 0;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Server> srv_;
  std::future<errors::Status> served_;
  std::vector<std::string> signatures_;
};

TEST_F(ServedWithSignedLinks, OnlyAnUnalteredLinkInItsTimeIsLetIn) {
  const SigningKey web{"web", kWebSecret};
  const std::string valid = Link(web, 600);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string link = valid;
    link.replace(link.find(from), from.size(), to);
    return link;
  };
  std::string upper = valid;
  for (std::size_t i = upper.size() - 64; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  std::string altered = valid;
  altered.back() = altered.back() == '0' ? '1' : '0';

  const struct {
    const char* what;
    std::string target;
    int status;  // 0: admitted
    std::string message;
  } cases[] = {
      {"valid", valid, 0, ""},
      {"no link and no token", "/?url=" + kPage, 401, "a valid access token is required"},
      {"expired", Link(web, -1), 401, "signature expired"},
      {"too far in the future", Link(web, 8 * 24 * 3600), 401,
       "signature expires too far in the future"},
      {"an option altered", replaced("width=400", "width=800"), 401, "signature does not match"},
      {"an option added", valid + "&format=jpeg", 401, "signature does not match"},
      {"the signature altered", altered, 401, "signature does not match"},
      {"an unknown key", replaced("key=web", "key=nobody"), 401, "signature does not match"},
      {"the signature in upper case", upper, 400,
       "invalid signature: not 64 lower-case hexadecimal digits"},
      {"the signature too short", valid.substr(0, valid.size() - 2), 400,
       "invalid signature: not 64 lower-case hexadecimal digits"},
      {"an expiry that is no number", replaced("expires=", "expires=x"), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = Call("GET", c.target);
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.status << " " << r.error << ": " << r.body;
    if (c.status == 0) {
      EXPECT_TRUE(Admitted(r)) << r.status << " " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    const Json body = Json::parse(r.body);
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    } else {
      EXPECT_THAT(body["message"].get<std::string>(), HasSubstr("invalid expires: x"));
    }
  }
  // Admitted and refused requests were logged with their queries, the signature redacted.
  EXPECT_FALSE(sink_->Find({"[DEBUG] request received", "\"signature\":[\"redacted\"]"}).empty());
}

TEST_F(ServedWithSignedLinks, PostSignAsksForATokenAndMakesLinksThatAreLetIn) {
  const std::string bearer = "Authorization: Bearer " + std::string(kToken);
  const std::string query = "/sign?url=" + kPage + "&full_page=true&key=old&expires_in=120";
  EXPECT_EQ(Call("POST", query).status, 401);

  const std::int64_t before = UnixNow();
  HttpResponse made = Call("POST", query, {bearer});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json doc = Json::parse(made.body);
  const std::string link = doc["link"];
  const std::int64_t expires = doc["expires"];
  signatures_.push_back(link.substr(link.size() - 64));
  EXPECT_GE(expires, before + 120);
  EXPECT_LE(expires, UnixNow() + 120);
  EXPECT_THAT(link, HasSubstr("expires=" + std::to_string(expires) + "&"));
  EXPECT_THAT(link, HasSubstr("&key=old&"));
  EXPECT_THAT(link, Not(HasSubstr("expires_in")));
  EXPECT_THAT(link, Not(HasSubstr("token")));
  EXPECT_TRUE(Admitted(Call("GET", link)));
  // The first key unless another is named, an hour unless told otherwise.
  HttpResponse first = Call("POST", "/sign?url=" + kPage, {bearer});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(Json::parse(first.body)["link"].get<std::string>(), HasSubstr("&key=web&"));
  EXPECT_LE(Json::parse(first.body)["expires"].get<std::int64_t>() - UnixNow(), 3600);

  const struct {
    std::string query;
    std::string message;
  } refused[] = {
      {"url=" + kPage + "&scroll=yes", "invalid scroll: not an option a link can carry"},
      {"url=" + kPage + "&width=1", "invalid width: 1"},
      {"url=file:///etc/passwd", "invalid target url: file:///etc/passwd"},
      {"url=" + kPage + "&width=400&width=500", "invalid width: given more than once"},
      {"url=" + kPage + "&key=nobody", "invalid key: no signing key has this id"},
      {"url=" + kPage + "&expires_in=0", "invalid expires_in: 0 is not from 1 to 604800 seconds"},
      {"url=" + kPage + "&expires_in=soon", "invalid expires_in: soon"},
  };
  for (const auto& c : refused) {
    HttpResponse r = Call("POST", "/sign?" + c.query, {bearer});
    EXPECT_EQ(r.status, 400) << c.query << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["message"], c.message) << c.query;
  }
}

// POST /sign takes the capture request as POST / does, a JSON body: members a link can carry are
// signed as their query text, any other is refused.
TEST_F(ServedWithSignedLinks, PostSignTakesAJsonCaptureRequest) {
  const std::string bearer = "Authorization: Bearer " + std::string(kToken);
  const std::string json = "Content-Type: application/json";
  HttpResponse made = Call("POST", "/sign", {bearer, json},
                           R"({"url": ")" + kPage +
                               R"(", "width": 400, "full_page": true, "key": "old", )"
                               R"("expires_in": 120})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string link = Json::parse(made.body)["link"];
  signatures_.push_back(link.substr(link.size() - 64));
  EXPECT_THAT(link, HasSubstr("&full_page=true&"));
  EXPECT_THAT(link, HasSubstr("&key=old&"));
  EXPECT_THAT(link, HasSubstr("&width=400&"));
  EXPECT_TRUE(Admitted(Call("GET", link)));

  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"url": ")" + kPage + R"(", "headers": {"X-A": "secret-value"}})",
       "invalid headers: not an option a link can carry"},
      {R"({"url": ")" + kPage + R"(", "width": [400]})",
       "invalid width: not an option a link can carry"},
      {R"({"url": ")" + kPage + R"(", "width": 1})", "invalid width: 1"},
      {R"({"url": ")" + kPage + R"(", "expires_in": "soon"})", "invalid expires_in: soon"},
      {R"([1])", "invalid JSON body: not an object"},
  };
  for (const auto& c : refused) {
    HttpResponse r = Call("POST", "/sign", {bearer, json}, c.body);
    EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["message"], c.message) << c.body;
  }
}

TEST_F(ServedWithSignedLinks, AKeyTakenOutOfTheFileStopsItsLinks) {
  const std::string old_link = Link({"old", kOldSecret}, 600);
  const std::string web_link = Link({"web", kWebSecret}, 600);
  ASSERT_TRUE(Admitted(Call("GET", old_link)));
  const std::string next = dir_.Write("keys.next", "web:" + kWebSecret + "\n");
  std::filesystem::rename(next, keys_file_);
  EXPECT_TRUE(testing::Eventually([&] { return Call("GET", old_link).status == 401; },
                                  std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(Call("GET", old_link).body)["message"], "signature does not match");
  EXPECT_TRUE(Admitted(Call("GET", web_link)));
}

class ServedWithALowFailureLimit : public ServedWithSignedLinks {
 protected:
  std::int64_t FailureLimit() const override { return 3; }
};

// The limit is 3 a second: wrong signatures reach it (whatever is presented next is refused 429
// until the second is over), expired links never do.
TEST_F(ServedWithALowFailureLimit, WrongSignaturesCountAsFailedAttempts) {
  const std::string expired = Link({"web", kWebSecret}, -10);
  for (int i = 0; i < 10; ++i) {
    HttpResponse r = Call("GET", expired);
    ASSERT_EQ(r.status, 401) << i << ": " << r.body;
  }
  std::string wrong = Link({"web", kWebSecret}, 600);
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  bool limited = false;
  for (int i = 0; i < 50 && !limited; ++i) {
    HttpResponse r = Call("GET", wrong);
    ASSERT_TRUE(r.status == 401 || r.status == 429) << r.status << " " << r.body;
    if (r.status == 429) {
      limited = true;
      EXPECT_EQ(Json::parse(r.body)["message"], "too many failed access token attempts");
      EXPECT_TRUE(r.HasHeader("Retry-After"));
    }
  }
  EXPECT_TRUE(limited);
}

TEST(SigningKeysAtStart, AShortSecretIsRefused) {
  config::Settings settings;
  settings.workers = 0;
  settings.server_address = "127.0.0.1:" + std::to_string(testing::FreePort());
  settings.signing_keys = "web:" + kWebSecret + ",short:too-short-a-secret-31-bytes-x";
  auto sink = std::make_shared<MemorySink>();
  auto made = Server::New(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink));
  ASSERT_FALSE(made);
  EXPECT_EQ(errors::AsError(made.Failure())->msg,
            "GLIMPSOR_SIGNING_KEYS: item 2 of the list, the secret of key short, is shorter than "
            "32 bytes");
  EXPECT_THAT(made.Reason(), Not(HasSubstr("too-short-a-secret")));
}

}  // namespace
}  // namespace glimpsor::server
