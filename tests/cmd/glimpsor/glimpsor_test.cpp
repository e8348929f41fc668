// The built glimpsor binary, started as a child process with its own environment on loopback
// ports: routing and error bodies, headers and CORS, maintenance mode, real captures, listen
// failures, signals and exit statuses, and the log lines it writes.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using testing::FreePort;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using ::testing::MatchesRegex;
using testing::Send;
using Json = nlohmann::json;
using std::chrono::seconds;

// One run of the binary; its broker client points at a loopback port where nothing listens.
class Glimpsor : public e2e::Binary {
 public:
  // The base constructor starts the process at once, so the broker settings have to be merged into
  // the environment before it is called.
  explicit Glimpsor(std::map<std::string, std::string> env) : Binary(WithIdleBroker(env)) {}

 private:
  // Takes the map by value so it can add to it. try_emplace leaves a name alone when the test has
  // already given it, so a test can still choose its own broker host or port.
  static std::map<std::string, std::string> WithIdleBroker(std::map<std::string, std::string> env) {
    env.try_emplace("GLIMPSOR_RILL_HOST", "127.0.0.1");
    env.try_emplace("GLIMPSOR_RILL_PORT", std::to_string(FreePort()));
    return env;
  }
};

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Sends one request to loopback. The target is appended to the address unchanged, so it must begin
// with a slash and already be percent-encoded where that matters.
HttpResponse Call(std::uint16_t port, const std::string& method, const std::string& target,
                  std::vector<std::string> headers = {}) {
  HttpRequest req;
  req.method = method;
  req.url = "http://" + Addr(port) + target;
  req.headers = std::move(headers);
  return Send(req);
}

// Checks an error body: code, message, no cause, a line feed at the end.
void ExpectError(const HttpResponse& r, long status, const std::string& name,
                 const std::string& message, const std::string& what) {
  // A failed EXPECT lets the remaining checks run. The ASSERT on the body's ending is fatal
  // because Json::parse throws on text that is not JSON, but it leaves only this helper: the
  // calling test goes on.
  EXPECT_EQ(r.status, status) << what << " " << r.error;
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
  ASSERT_TRUE(r.body.ends_with("}\n")) << what << ": " << r.body;
  Json body = Json::parse(r.body);
  // Compares the whole object, so an additional field inside code fails as well as a wrong value.
  EXPECT_EQ(body["code"], (Json{{"name", name}, {"status", status}})) << what;
  EXPECT_EQ(body["message"], message) << what;
  EXPECT_FALSE(body.contains("error")) << what;
  // The operation that made the error: the endpoint's, or the context reader's for a request that
  // ended.
  std::string proc = name.starts_with("Context") ? "errors::Context"
                     : name == "NotFound"        ? "server::NotFound"
                                                 : "server::GetImage";
  // Only the start of the procedure is compared. A body without the field yields empty text, which
  // matches none of the prefixes and so fails.
  EXPECT_THAT(body.value("procedure", ""), ::testing::StartsWith(proc)) << what;
}

// The third group must begin with 4, the version digit of a random UUID. The pattern has no
// anchors because it is placed inside a longer expression for a whole log line.
const char* const kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

// One run of the binary on two addresses, shared by the tests of its routes; it is stopped with
// SIGTERM at the end and must exit cleanly.
class GlimpsorRoutes : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one process, one log and one
  // set of counters. A check that counts log lines must therefore look for text that no other test
  // of the suite produces.
  static void SetUpTestSuite() {
    a_ = FreePort();
    b_ = FreePort();
    // With no workers nothing takes a capture, so a valid target runs into the 2 s server timeout.
    // The maintenance value "yes" does not switch that mode on: the tests below expect normal
    // answers, while "True" is what the maintenance test uses.
    g_ = new Glimpsor({{"GLIMPSOR_SERVER_ADDRESS", Addr(a_) + "," + Addr(b_)},
                       {"GLIMPSOR_WORKERS", "0"},
                       {"GLIMPSOR_SERVER_TIMEOUT", "2s"},
                       {"GLIMPSOR_SERVICE_MAINTENANCE", "yes"},
                       {"GLIMPSOR_SERVICE_VERSION", "v1.2.3"},
                       {"GLIMPSOR_SERVICE_COMMIT_ID", "abc123"},
                       {"GLIMPSOR_SERVICE_BUILD_TIME", "1612439237"}});
    // The result is kept for SetUp to check before each test. WaitFor also returns when the
    // process exits, so a failed start does not use up the full wait, and a missing first address
    // skips the wait for the second.
    listening_ = !g_->WaitFor("glimpsor server listening on " + Addr(a_)).empty() &&
                 !g_->WaitFor("glimpsor server listening on " + Addr(b_)).empty();
  }
  // The order matters: the exit is awaited before the log is searched, so the shutdown line has
  // been written, and the object is deleted last because its destructor removes the directory
  // holding the log and the output.
  static void TearDownTestSuite() {
    g_->Signal(SIGTERM);
    EXPECT_EQ(g_->WaitExit(), 0) << g_->Output();
    EXPECT_EQ(g_->Find({"[INFO ] server shutting down"}).size(), 1u);
    delete g_;
    g_ = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so when the server did not come
  // up each test reports the process output instead of a series of refused connections.
  void SetUp() override { ASSERT_TRUE(listening_) << g_->Output(); }

  static inline Glimpsor* g_ = nullptr;
  static inline std::uint16_t a_ = 0, b_ = 0;
  static inline bool listening_ = false;
};

// The trailing {} in these lines is an empty set of fields. The commit id must be 40 hex digits
// here, so it is not the "abc123" given in the environment, which the health answer and the
// headers show.
TEST_F(GlimpsorRoutes, StartUpLines) {
  EXPECT_EQ(g_->Find({"[INFO ] starting glimpsor... {}"}).size(), 1u);
  EXPECT_EQ(g_->Find({"[INFO ] version: v"}).size(), 1u);
  EXPECT_THAT(g_->Find({"[INFO ] commit id: "}).at(0),
              MatchesRegex(".*commit id: [0-9a-f]{40} \\{\\}"));
  EXPECT_THAT(g_->Find({"[INFO ] build time: "}).at(0),
              MatchesRegex(".*build time: [0-9]+ \\{\\}"));
}

TEST_F(GlimpsorRoutes, HealthAndIconAnswerOnEveryAddress) {
  HttpResponse health = Call(b_, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  // Compared as text and not as parsed JSON, which also fixes the order of the keys and the final
  // line feed.
  EXPECT_EQ(health.body,
            "{\"service\":\"glimpsor\",\"commit_id\":\"abc123\",\"build_time\":\"1612439237\","
            "\"health\":200}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.Header("X-Quorvant-Glimpsor-Version"), "v1.2.3");
  EXPECT_EQ(health.Header("X-Quorvant-Tag"), "abc123");
  // The server name depends on the machine, so it is only required to be present and equal to the
  // instance header.
  EXPECT_FALSE(health.Header("X-Quorvant-Server").empty());
  EXPECT_EQ(health.Header("X-Service-Instance"), health.Header("X-Quorvant-Server"));
  EXPECT_EQ(health.Header("Vary"), "Origin");
  // These go to the first address while the reference body came from the second, so equal bodies
  // also show that both addresses serve the same thing. The last path shows that a query does not
  // affect the routing.
  for (const char* path : {"/health/", "/health-check", "/health-check/", "/health?x=1"}) {
    HttpResponse r = Call(a_, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, health.body) << path;
  }
  HttpResponse icon = Call(a_, "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "");
  EXPECT_EQ(icon.Header("Content-Type"), "application/json; charset=utf-8");
}

// No worker can take a capture: not ready.
TEST_F(GlimpsorRoutes, NotReadyWithoutWorkers) {
  HttpResponse r = Call(a_, "GET", "/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"ready\":false,\"workers\":0,\"busy\":0,\"queued\":0,\"clients\":0}\n");
}

// The resetting registry's document, then the cumulative one with ?all; both hold the figures the
// endpoint records itself.
TEST_F(GlimpsorRoutes, StatisticsDocuments) {
  // Finds the first metric whose full name starts with the prefix. The names carry tags such as
  // the host, which the test cannot know, so only the leading part is given. Without a match the
  // result is null, which fails the is_object checks.
  auto metric = [](const Json& doc, const std::string& prefix) -> Json {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key().starts_with(prefix)) return it.value();
    }
    return nullptr;
  };
  for (const char* target : {"/stats", "/stats/?all"}) {
    HttpResponse r = Call(a_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << r.body;
    ASSERT_TRUE(r.body.ends_with("\n")) << target;
    Json doc = Json::parse(r.body);
    Json commit = metric(doc, "commit_id|ST[component:glimpsor,service:glimpsor,host:");
    ASSERT_TRUE(commit.is_object()) << r.body;
    EXPECT_EQ(commit["_value"], "abc123");
    EXPECT_TRUE(metric(doc, "threads|ST[").is_object()) << r.body;
  }
  // Looked for in the cumulative document only, since reading the other one resets its figures.
  EXPECT_TRUE(metric(Json::parse(Call(a_, "GET", "/stats?all").body), "requests|ST[").is_object())
      << "the cumulative document holds the request counters";
}

// Near misses such as /stat, /statsx and /health/x show that paths are matched whole, and "get"
// that methods are case-sensitive. The message quotes the decoded target: javascript%3Aalert(1)
// comes back as javascript:alert(1). The target on port 9 is valid, so it waits for a worker until
// the 2 s limit and ends as ContextTimeout.
TEST_F(GlimpsorRoutes, ErrorAnswers) {
  struct Case {
    std::string method, target;
    long status;
    std::string name, message;
  } cases[] = {
      {"GET", "/", 400, "InvalidParameter", "invalid target url: "},
      {"GET", "/?url=", 400, "InvalidParameter", "invalid target url: "},
      {"GET", "/?url=file:///etc/passwd", 400, "InvalidParameter",
       "invalid target url: file:///etc/passwd"},
      {"GET", "/?url=javascript%3Aalert(1)", 400, "InvalidParameter",
       "invalid target url: javascript:alert(1)"},
      {"GET", "/?url=http://127.0.0.1:9/", 500, "ContextTimeout", "context timeout exceeded"},
      {"GET", "/statsx", 404, "NotFound", "resource not found on server"},
      {"GET", "/stat", 404, "NotFound", "resource not found on server"},
      {"GET", "/healthz", 404, "NotFound", "resource not found on server"},
      {"GET", "/healthcheck", 404, "NotFound", "resource not found on server"},
      {"GET", "/health/x", 404, "NotFound", "resource not found on server"},
      {"GET", "/nothing/here", 404, "NotFound", "resource not found on server"},
      {"PUT", "/", 404, "NotFound", "resource not found on server"},
      {"POST", "/health", 404, "NotFound", "resource not found on server"},
      {"PUT", "/stats", 404, "NotFound", "resource not found on server"},
      {"get", "/", 404, "NotFound", "resource not found on server"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Call(a_, c.method, c.target);
    ExpectError(r, c.status, c.name, c.message, c.method + " " + c.target);
    EXPECT_EQ(r.Header("X-Quorvant-Tag"), "abc123") << c.target;
  }
  // Kept out of the table because an answer to HEAD has no body, and ExpectError needs one to
  // parse.
  HttpResponse head = Call(a_, "HEAD", "/");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

// OPTIONS on any path: the CORS headers only, no body.
TEST_F(GlimpsorRoutes, OptionsOnAnyPath) {
  for (const char* path : {"/", "/anything/at/all", "/health"}) {
    HttpResponse r = Call(a_, "OPTIONS", path, {"Origin: https://app.quorvant.io"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://app.quorvant.io");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
    EXPECT_THAT(r.Header("Access-Control-Allow-Headers"), HasSubstr("X-Quorvant-Auth-Token"));
    EXPECT_EQ(r.Header("Vary"), "Origin");
    // These headers are present on a GET of /health, so their absence shows that OPTIONS is
    // answered before they are set.
    EXPECT_FALSE(r.HasHeader("X-Quorvant-Tag"));
    EXPECT_FALSE(r.HasHeader("X-Quorvant-Server"));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }
}

// A service domain and its sub-domains are echoed, anything else gets "*".
TEST_F(GlimpsorRoutes, CorsOrigins) {
  // The third origin ends with a service domain but has no dot before it, and the fourth only
  // begins with one, so neither a plain suffix nor a prefix comparison would pass. An allowed
  // origin is echoed with its port.
  struct Origin {
    std::string origin, allowed;
  } origins[] = {
      {"https://quorvant.com", "https://quorvant.com"},
      {"https://app.quorvant.io:8443", "https://app.quorvant.io:8443"},
      {"https://notquorvant.com", "*"},
      {"https://quorvant.com.example.org", "*"},
      {"", "*"},
  };
  for (const auto& o : origins) {
    std::vector<std::string> headers;
    // The empty row stands for a request without an Origin header, not for one with an empty
    // value.
    if (!o.origin.empty()) headers.push_back("Origin: " + o.origin);
    HttpResponse r = Call(a_, "GET", "/health", headers);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), o.allowed) << o.origin;
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  }
}

// The request's trace id in its log lines: the B3 header's value, else a random UUID.
TEST_F(GlimpsorRoutes, TraceIdsInLogLines) {
  // The two ids are used nowhere else in the suite, so they pick out exactly these requests in the
  // shared log.
  Call(a_, "GET", "/health-check", {"X-B3-TraceId: 463ac35c9f6413ad"});
  Call(a_, "GET", "/?url=ftp://x/", {"X-B3-TraceId: 5b7d2fd0c1d6e3aa"});
  EXPECT_EQ(g_->Find({"[DEBUG] request received", "\"trace_id\":\"463ac35c9f6413ad\""}).size(), 1u);
  auto processed = g_->Find({"[INFO ] request processed", "\"trace_id\":\"463ac35c9f6413ad\""});
  ASSERT_EQ(processed.size(), 1u);
  // The units are alternatives and not a character class because "µs" takes more than one byte.
  EXPECT_THAT(processed[0], MatchesRegex(".*\"latency\":\"[0-9.]+(ns|µs|ms|s)\".*"));
  EXPECT_THAT(processed[0], HasSubstr("\"uri\":\"/health-check\""));
  auto failed = g_->Find({"[ERROR] invalid target url: ftp://x/"});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("\"trace_id\":\"5b7d2fd0c1d6e3aa\""));
  EXPECT_THAT(failed[0], HasSubstr("\"kind\":\"GET\""));
  EXPECT_THAT(failed[0], HasSubstr("\"code\":{\"name\":\"InvalidParameter\",\"status\":400}"));
  // Sent without a trace header. Other tests request /health too, so the last matching line is
  // used; the closing quote in the search keeps out /health-check and the like.
  Call(b_, "GET", "/health");
  auto plain = g_->Find({"[INFO ] request processed", "\"uri\":\"/health\""});
  ASSERT_FALSE(plain.empty());
  EXPECT_THAT(plain.back(), MatchesRegex(std::string(".*\"trace_id\":\"") + kUUID + "\".*"));
  // Unrouted requests pass the header handler only: no request lines for them.
  EXPECT_TRUE(g_->Find({"request received", "\"uri\":\"/nothing/here\""}).empty());
}

TEST(Glimpsor, MaintenanceModeRefusesRequestsButAnswersOptions) {
  std::uint16_t port = FreePort();
  Glimpsor g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_SERVICE_MAINTENANCE", "True"}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
  // The targets would otherwise give 400, 500, 200 and 404, so a uniform 503 shows that
  // maintenance is decided before routing and before the target is checked.
  for (const char* target : {"/", "/?url=http://127.0.0.1:9/", "/health", "/stats", "/nothing"}) {
    HttpResponse r = Call(port, "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body,
              "{\"status\":\"The service is currently undergoing maintenance, please try back "
              "later\"}\n");
    // No version or commit id is set for this run, so the headers carry the defaults.
    EXPECT_EQ(r.Header("X-Quorvant-Glimpsor-Version"), "dev");
    EXPECT_EQ(r.Header("X-Quorvant-Tag"), "none");
  }
  HttpResponse options = Call(port, "OPTIONS", "/");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(g.Find({"[ERROR]"}).empty()) << "maintenance answers are not logged as errors";

  // Stopped with SIGINT, where the other tests use SIGTERM: both must end in a clean exit.
  g.Signal(SIGINT);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
}

TEST(Glimpsor, CapturesAServedPage) {
  support::pages::PageServer pages;
  pages.SetHtml("/page",
                "<!doctype html><html><body style=\"margin:0;background:#c33\">"
                "<h1>captured</h1></body></html>");
  std::uint16_t port = FreePort();
  Glimpsor g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "1"},
              {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
              {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
              {"GLIMPSOR_CHROMIUM_WIDTH", "320"},
              {"GLIMPSOR_CHROMIUM_HEIGHT", "240"}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
  // Ready once the worker's own browser is up, with the worker's figures.
  HttpResponse ready;
  // Keeps the latest answer outside the lambda, so that its body can be compared once polling
  // ends. The listening line alone does not mean that the worker's browser is up.
  auto answered = [&] {
    ready = Call(port, "GET", "/ready");
    return ready.status == 200;
  };
  EXPECT_TRUE(testing::Eventually(answered)) << ready.status << " " << ready.body;
  EXPECT_EQ(ready.body, "{\"ready\":true,\"workers\":1,\"busy\":0,\"queued\":0,\"clients\":0}\n");

  HttpRequest req;
  req.url = "http://" + Addr(port) + "/?url=" + pages.Url("/page");
  // Longer than the server's 2 minute limit, so a stuck capture comes back as the server's own
  // error body and not as a client timeout.
  req.timeout = seconds(150);
  HttpResponse r = Send(req);
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  ASSERT_GT(r.body.size(), 8u);
  // The eight bytes of the PNG signature.
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(pages.Hits("/page"), 1u);

  // The exit has to be awaited before the temporary directory is read, since the profile is in use
  // until the worker has stopped.
  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  EXPECT_EQ(g.Find({"[INFO ] worker stopped"}).size(), 1u) << "the worker stopped with the server";
  EXPECT_THAT(g.TempLeftovers(), ::testing::IsEmpty()) << "no browser profile is left behind";
}

TEST(Glimpsor, ACaptureThatOutlivesTheRequestLimitAnswersContextTimeout) {
  support::pages::PageServer pages;
  support::pages::Page hang;
  hang.mode = support::pages::Page::Mode::Hang;
  pages.Set("/slow", hang);
  std::uint16_t port = FreePort();
  // The page never finishes, so the 4 s request limit is what ends the capture. The stop
  // afterwards must still be clean and remove the profile of the interrupted browser.
  Glimpsor g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "1"},
              {"GLIMPSOR_SERVER_TIMEOUT", "4s"}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
  HttpResponse r = Call(port, "GET", "/?url=" + pages.Url("/slow"));
  ExpectError(r, 500, "ContextTimeout", "context timeout exceeded", "slow capture");
  EXPECT_FALSE(g.WaitFor("[ERROR] context timeout exceeded").empty());

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  EXPECT_THAT(g.TempLeftovers(), ::testing::IsEmpty()) << "no browser profile is left behind";
}

TEST(Glimpsor, ListenFailuresCloseTheServerAndExitZero) {
  // Holds its port until the test ends, so the second address is taken in both runs. The free port
  // can be used twice because the first process has exited before the next one starts.
  testing::Listening busy;
  std::uint16_t free_port = FreePort();
  struct Case {
    std::string addresses;
    bool warned;
  } cases[] = {
      {Addr(free_port) + "," + Addr(busy.Port()), true},
      {Addr(free_port) + ", " + Addr(busy.Port()), false},  // no trimming: " 127.0.0.1" fails
  };
  for (const auto& c : cases) {
    Glimpsor g({{"GLIMPSOR_SERVER_ADDRESS", c.addresses}, {"GLIMPSOR_WORKERS", "0"}});
    // No signal is sent: one failed address is enough to close the whole server, including the
    // address that could be opened, and the process ends by itself with status 0.
    EXPECT_EQ(g.WaitExit(), 0) << c.addresses << g.Output();
    EXPECT_EQ(g.Find({"[WARN ] service is already listening {}"}).size(), c.warned ? 1u : 0u)
        << c.addresses;
    EXPECT_EQ(g.Find({"[INFO ] server closing"}).size(), 1u) << c.addresses;
    auto errors = g.Find({"[ERROR] server error", "glimpsor server unable to start listening on "});
    // An address in use gives the warning and one error line. Any other failure, such as the
    // address with a leading space, gives no warning but two error lines.
    EXPECT_EQ(errors.size(), c.warned ? 1u : 2u) << c.addresses;  // Serve's line (+ the entry's)
  }
}

TEST(Glimpsor, SigtermDuringTheStartUpDelayExitsBeforeServing) {
  std::uint16_t port = FreePort();
  Glimpsor g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)}, {"GLIMPSOR_WORKERS", "0"}});
  // The build time line is written before the start-up delay, so the signal arrives before any
  // address is opened.
  ASSERT_FALSE(g.WaitFor("build time: ").empty()) << g.Output();
  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  EXPECT_EQ(g.Find({"[INFO ] server shutting down"}).size(), 1u);
  // The process has already exited, so the log is complete. The text would also match the "unable
  // to start listening on" error, so this rules out a failed attempt as well.
  EXPECT_TRUE(g.Find({"listening on"}).empty()) << "the server never served";
}

}  // namespace
}  // namespace glimpsor
