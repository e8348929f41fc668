// Access tokens in the built binary: with GLIMPSOR_API_TOKENS naming a token file, the image route
// answers 401 without a valid token and captures a loopback page with one, by header or by query,
// while no token reaches the log file or the records a loopback Rill broker receives (at DEBUG,
// where the request's query is logged); and a token setting that gives no token stops the
// process before it serves, with a non-zero exit status and an ERROR line naming the setting.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/temp_dir.hpp"

namespace glimpsor {
namespace {

using e2e::Binary;
using std::chrono::seconds;
using testing::FreePort;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using ::testing::Not;

const char* const kToken = "tok-e2e-right-8d4c";
const char* const kSpare = "tok-e2e-spare-2b7f";

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The setting that names a token file.
std::string FileSetting(const std::string& path) {
  std::string setting = "@";
  setting += path;
  return setting;
}

TEST(Access, TheImageRouteNeedsATokenThatIsNeverLoggedNorPublished) {
  testing::TempDir dir("glimpsor-tokens-e2e");
  const std::string file = dir.Write("tokens", std::string(kSpare) + "\n\n  " + kToken + "  \n");
  support::pages::PageServer pages;
  pages.SetHtml("/page",
                "<!doctype html><html><body style=\"margin:0;background:#3c3\">"
                "<h1>behind a token</h1></body></html>");
  rill_broker::Options opts;
  opts.hb_count = -1;
  rill_broker::Peer peer(opts);
  const std::uint16_t port = FreePort();
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_API_TOKENS", FileSetting(file)},
            {"GLIMPSOR_LOG_LEVEL", "DEBUG"},
            {"GLIMPSOR_WORKERS", "1"},
            {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
            {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
            {"GLIMPSOR_CHROMIUM_WIDTH", "320"},
            {"GLIMPSOR_CHROMIUM_HEIGHT", "240"},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(peer.Port())}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();

  const std::string page = "/?url=" + pages.Url("/page");
  const struct {
    const char* trace;  // the request's trace id, which names its broker route
    std::string target;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"a0000000000000a1", page, {}, 401},
      {"a0000000000000a2", page, {"Authorization: Bearer tok-e2e-wrong-0000"}, 401},
      {"a0000000000000a3", page + "&token=tok-e2e-wrong-0000", {}, 401},
      {"a0000000000000a4", page, {"Authorization: Bearer " + std::string(kToken)}, 200},
      {"a0000000000000a5", page + "&token=" + kToken, {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    HttpRequest req;
    req.url = "http://" + Addr(port) + c.target;
    req.headers = c.headers;
    req.headers.push_back(std::string("X-B3-TraceId: ") + c.trace);
    req.timeout = seconds(150);
    HttpResponse r = testing::Send(req);
    ASSERT_EQ(r.status, c.status) << r.error << r.body << g.LogText();
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    } else {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
      EXPECT_THAT(r.body, HasSubstr("\"name\":\"Unauthorized\""));
    }
  }
  EXPECT_EQ(pages.Hits("/page"), 2u) << "only the requests with the token were captured";
  EXPECT_EQ(testing::Get("http://" + Addr(port) + "/health").status, 200);

  // Every request's entries reach the broker, its DEBUG line with the query among them.
  auto published = [&](const std::string& trace, const std::string& message) {
    for (const auto& rec : peer.Records()) {
      if (rec.route == "logs.glimpsor." + trace && rec.payload.find(message) != std::string::npos)
        return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(testing::Eventually([&] { return published(c.trace, "\"request processed\""); }))
        << c.trace << ": records received: " << peer.RecordCount();
  }
  EXPECT_TRUE(published("a0000000000000a5", "\"token\":[\"redacted\"]"));
  EXPECT_TRUE(published("a0000000000000a3", "\"token\":[\"redacted\"]"));
  EXPECT_TRUE(published("a0000000000000a1", "a valid access token is required"));

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  const std::string log = g.LogText();
  EXPECT_EQ(g.Find({"[DEBUG] request received", "\"token\":[\"redacted\"]"}).size(), 2u) << log;
  EXPECT_EQ(g.Find({"[ERROR] a valid access token is required"}).size(), 3u) << log;
  for (const char* secret : {kToken, kSpare, "tok-e2e-wrong", "Bearer"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(g.Output(), Not(HasSubstr(secret)));
    for (const auto& rec : peer.Records()) {
      EXPECT_THAT(rec.payload, Not(HasSubstr(secret))) << rec.route;
      EXPECT_THAT(rec.route, Not(HasSubstr(secret)));
    }
  }
  peer.Stop();
}

// A token setting that gives no valid token is a failed start: the process never serves, exits
// non-zero and says why at ERROR, naming the setting (and the file), never a token.
TEST(Access, ASettingWithoutAValidTokenStopsTheStart) {
  testing::TempDir dir("glimpsor-tokens-e2e");
  const std::string empty = dir.Write("empty", "");
  const std::string blank = dir.Write("blank", "\n \n");
  const struct {
    std::string setting;
    std::string reason;
  } cases[] = {
      {FileSetting(empty), "token file " + empty + " holds no token"},
      {FileSetting(blank), "token file " + blank + " holds no token"},
      {FileSetting(dir.Path("missing")), "unable to read token file " + dir.Path("missing")},
      {",", "the list holds no token"},
      {" , ", "the list holds no token"},
      {"tok-e2e-secret with-blank", "item 1 of the list contains whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::uint16_t port = FreePort();
    Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_API_TOKENS", c.setting},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
              {"GLIMPSOR_RILL_PORT", std::to_string(FreePort())}});
    const std::optional<int> status = g.WaitExit(seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running: " << g.LogText();
    EXPECT_EQ(*status, 1) << g.Output();
    auto lines = g.Find({"[ERROR] unable to create server", "GLIMPSOR_API_TOKENS: " + c.reason});
    EXPECT_EQ(lines.size(), 1u) << g.LogText();
    EXPECT_TRUE(g.Find({"glimpsor server listening"}).empty()) << g.LogText();
    EXPECT_THAT(g.LogText(), Not(HasSubstr("tok-e2e-secret")));
    EXPECT_THAT(g.Output(), Not(HasSubstr("tok-e2e-secret")));
  }
}

}  // namespace
}  // namespace glimpsor
