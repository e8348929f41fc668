// Submission against the in-process trap on loopback: HTTP, HTTPS with certificates made for the
// test, and the Unix-socket agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/quorvantmetrics/quorvantmetrics.hpp"
#include "tests/lib/quorvantmetrics/test_log.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace quorvantmetrics {
namespace {

using glimpsor::support::TestPKI;
using glimpsor::support::TrapReply;
using glimpsor::support::TrapServer;

// The submission URL as log lines show it: scheme, host and port.
std::string Shown(const TrapServer& trap) {
  // The path is left out: the first submission test uses a URL with a long path and still expects
  // the log line to end at the port.
  return "http://127.0.0.1:" + std::to_string(trap.Port());
}
using nlohmann::json;
using testing::CaptureLog;
using testing::QuietConfig;
using Lines = std::vector<std::string>;

// A registry whose log holds only what happens after its creation.
std::unique_ptr<QuorvantMetrics> MustNew(const Config& c) {
  auto [r, err] = New(&c);
  EXPECT_FALSE(err) << *err;
  // Cleared after New so that exact comparisons of Lines() start at the first flush. A logger of
  // another type gives a null pointer and is left alone.
  if (auto log = std::dynamic_pointer_cast<CaptureLog>(c.Log)) log->Clear();
  return std::move(r);
}

// Three metrics of different kinds.
void RecordSome(QuorvantMetrics& r) {
  r.Add("requests", 12);
  r.SetGauge("workers", std::uint8_t{8});
  r.SetHistogramValue("latency", 0.012);
}

// Must be kept in step with RecordSome: the uint8_t gauge gets I, and 0.012 lands in the bin
// written as 1.2e-02. Comparing as json ignores member order.
const json kSomeDoc = json::parse(R"({"requests":{"_type":"L","_value":12},
                                      "workers":{"_type":"I","_value":8},
                                      "latency":{"_type":"h","_value":["H[1.2e-02]=1"]}})");

TEST(Submit, PutsTheDocumentWithJsonHeaders) {
  auto trap = TrapServer::StartHttp();
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, trap->URL("/module/httptrap/abc/secret")));
  RecordSome(*r);
  r->Flush();

  // Flush returns after the answer has been judged, so requests can be counted without waiting.
  // The ASSERT guards the at(0) below.
  ASSERT_EQ(trap->RequestCount(), 1u);
  auto req = trap->Requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/module/httptrap/abc/secret");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(json::parse(req.body), kSomeDoc);
  // 204: the count is the number of metrics in the document.
  EXPECT_EQ(log->Lines(),
            (Lines{"packaging metrics\n", "[DEBUG] PUT " + Shown(*trap), "3 stats sent\n"}));
}

struct AnswerCase {
  const char* name;
  TrapReply reply;
  std::vector<std::string> want;  // log lines after the request line
};

class TrapAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TrapAnswers, AreJudgedByStatusAndStats) {
  auto trap = TrapServer::StartHttp();
  trap->SetDefault(GetParam().reply);
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, trap->URL()));
  RecordSome(*r);
  r->Flush();
  EXPECT_EQ(trap->RequestCount(), 1u);  // none of these is retried
  Lines want{"packaging metrics\n", "[DEBUG] PUT " + Shown(*trap)};
  want.insert(want.end(), GetParam().want.begin(), GetParam().want.end());
  EXPECT_EQ(log->Lines(), want);
}

// Success is a 200 with numeric "stats", cut to a whole number so that 7.9 reports 7, or a 204,
// where the three recorded metrics are counted instead. A 201 fails even with valid stats.
INSTANTIATE_TEST_SUITE_P(
    Table, TrapAnswers,
    ::testing::Values(
        AnswerCase{"no_content", TrapReply::Status(204), {"3 stats sent\n"}},
        AnswerCase{"stats_number", TrapReply::Json(200, R"({"stats": 12})"), {"12 stats sent\n"}},
        AnswerCase{"stats_fraction_cut",
                   TrapReply::Json(200, R"({"stats": 7.9, "x": 1})"),
                   {"7 stats sent\n"}},
        AnswerCase{"stats_text",
                   TrapReply::Json(200, R"({"stats": "12"})"),
                   {"error sending metrics - error, bad response data type (not numeric)\n"}},
        AnswerCase{"stats_missing",
                   TrapReply::Json(200, R"({"filtered": 3})"),
                   {"error sending metrics - error, bad response data type (not numeric)\n"}},
        AnswerCase{"not_found",
                   TrapReply::Json(404, R"({"error": "no such check"})"),
                   {"error sending metrics - bad response code: 404\n"}},
        AnswerCase{"created",
                   TrapReply::Json(201, R"({"stats": 3})"),
                   {"error sending metrics - bad response code: 201\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Submit, UnparsableBodyIsLoggedThenJudged) {
  auto trap = TrapServer::StartHttp();
  trap->SetDefault(TrapReply::Status(200, "stats: 12"));
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, trap->URL()));
  RecordSome(*r);
  r->Flush();
  auto parse = log->Matching("error parsing body, proceeding - ");
  // Stops before parse[0] could read an empty vector. The parser's own wording is not compared:
  // the checks cover the prefix and the raw body in brackets at the end.
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_NE(parse[0].find(" (stats: 12)\n"), std::string::npos) << parse[0];
  EXPECT_TRUE(log->Has("error sending metrics - error, bad response data type (not numeric)\n"));
}

// The only tests that sit through the real back-off of 1 s, 2 s and 4 s.
TEST(SubmitRetry, ServerErrorsThenSuccess) {
  auto trap = TrapServer::StartHttp();
  // Three failures are queued ahead of the success, so the fourth and last attempt gets the 200.
  trap->Push(TrapReply::Status(503, "busy"), 3);
  trap->Push(TrapReply::Json(200, R"({"stats": 3})"));
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, trap->URL()));
  RecordSome(*r);
  auto start = std::chrono::steady_clock::now();
  r->Flush();
  // The waits of 1, 2 and 4 s add up to 7 s. There is no upper bound, as a loaded machine may take
  // longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));

  ASSERT_EQ(trap->RequestCount(), 4u);
  EXPECT_EQ(trap->ConnectionCount(), 4u);  // a fresh connection per attempt
  // A retry has to send the whole document again, so the body is compared for each attempt.
  for (const auto& req : trap->Requests())
    EXPECT_EQ(json::parse(req.body), kSomeDoc);
  const std::string url = Shown(*trap);
  // The number in brackets counts the retries still available, including the one announced, so
  // four attempts show 3, 2 and 1.
  EXPECT_EQ(log->Lines(), (Lines{"packaging metrics\n", "[DEBUG] PUT " + url,
                                 "[DEBUG] PUT " + url + " (status: 503): retrying in 1s (3 left)",
                                 "[DEBUG] PUT " + url + " (status: 503): retrying in 2s (2 left)",
                                 "[DEBUG] PUT " + url + " (status: 503): retrying in 4s (1 left)",
                                 "3 stats sent\n"}));
}

TEST(SubmitRetry, GivesUpAfterFourServerErrors) {
  auto trap = TrapServer::StartHttp();
  trap->SetDefault(TrapReply::Status(503, "overloaded"));
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log, trap->URL());
  c.Debug = false;  // only the failure is logged
  auto r = MustNew(c);
  RecordSome(*r);
  r->Flush();
  EXPECT_EQ(trap->RequestCount(), 4u);
  // With debug off the retry lines are absent, and the single error holds the last status and the
  // body of the reply.
  EXPECT_EQ(log->Lines(),
            (Lines{"error sending metrics - submitting: PUT " + Shown(*trap) +
                   " giving up after 4 attempts - last HTTP error: 503 overloaded\n"}));
}

// A trap that takes the request and never answers: each attempt ends after the response time-out
// instead of holding the flush for ever.
TEST(SubmitRetry, SilentTrapIsBoundedByTheResponseTimeout) {
  auto trap = TrapServer::StartHttp();
  trap->SetDefault(TrapReply::Silent());
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log, trap->URL());
  // The limit applies to each attempt, so the flush ends after four limits of 300 ms plus the
  // back-off waits between them.
  c.Timeouts.Response = std::chrono::milliseconds(300);
  auto r = MustNew(c);
  RecordSome(*r);
  r->Flush();
  // Each attempt connected and timed out; the trap read at least the first request (how many more
  // it read before the client hung up depends on scheduling).
  EXPECT_EQ(log->Matching("request failed: no complete response within 300ms").size(), 4u);
  EXPECT_TRUE(trap->WaitForRequests(1, std::chrono::seconds(60)));
  EXPECT_EQ(log->Lines().back(), "error sending metrics - submitting: PUT " + Shown(*trap) +
                                     " giving up after 4 attempts no complete response within "
                                     "300ms after connecting\n");
  // The flag was cleared: the next packaging runs.
  r->Add("after", 1);
  EXPECT_EQ(r->FlushMetrics().size(), 1u);
}

// Accepts TCP connections on loopback and never sends a byte: a TLS handshake with it stalls.
class MuteListener {
 public:
  // Port 0 from the zeroed address lets the kernel choose a free port, and getsockname then reads
  // it back into a. The conditions run left to right and stop at the first failure, so bind is not
  // tried on a socket that failed to open.
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listening on loopback failed");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses fd_, which must already be listening, and conns_,
    // which must be constructed.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Kept open, because a closed connection would fail the handshake at once instead of
        // stalling it.
        conns_.push_back(c);
      }
    });
  }
  // The order matters. The shutdown makes accept return an error, which ends the loop, and the
  // join waits for the thread. Closing fd_ earlier could let its number be reused under a running
  // accept. conns_ is read after the join, so it needs no lock.
  ~MuteListener() {
    shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    close(fd_);
    for (int c : conns_)
      close(c);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;
};

TEST(SubmitRetry, StalledTLSHandshakeIsBounded) {
  auto pki = TestPKI::Generate();
  // Declared before r, so it is destroyed after the registry and still listens while the flush
  // runs.
  MuteListener mute;
  auto log = std::make_shared<CaptureLog>();
  const std::string url = "https://127.0.0.1:" + std::to_string(mute.Port());
  Config c = QuietConfig(log, url);
  c.CheckManager.Platform.CAPEM = pki->ca_pem();
  c.Timeouts.TLSHandshake = std::chrono::milliseconds(300);
  auto r = MustNew(c);
  RecordSome(*r);
  r->Flush();
  // The TCP connections succeed and the handshake then gets no reply, so the handshake limit is
  // what ends the four attempts.
  EXPECT_EQ(log->Matching("request failed: TLS handshake timeout (300ms)").size(), 4u);
  EXPECT_EQ(log->Lines().back(), "error sending metrics - submitting: PUT " + url +
                                     " giving up after 4 attempts TLS handshake timeout (300ms)\n");
}

TEST(Submit, UnknownAndEmptySchemes) {
  for (auto [url, scheme] : {std::pair{"ftp://127.0.0.1:21/trap", "ftp"}, std::pair{"none", ""},
                             std::pair{"127.0.0.1/trap", ""}}) {
    auto log = std::make_shared<CaptureLog>();
    auto r = MustNew(QuietConfig(log, url));
    RecordSome(*r);
    r->Flush();
    EXPECT_EQ(log->Lines().back(), std::string("error sending metrics - unknown scheme (") +
                                       scheme + "), skipping submission\n")
        << url;
  }
}

// The scheme is accepted here, so the failure comes later than in the test above and carries the
// prefix "trap call". The message shows the URL without its path.
TEST(Submit, BadSocketURLFailsTheTrapCall) {
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, "http+unix://host/write/"));
  RecordSome(*r);
  r->Flush();
  EXPECT_EQ(log->Lines().back(),
            "error sending metrics - trap call: get submission url - invalid socket url "
            "(http+unix://host)\n");
}

TEST(Submit, HttpsWithThePlatformCA) {
  auto pki = TestPKI::Generate();
  auto trap = TrapServer::StartHttps(*pki);
  trap->SetDefault(TrapReply::Json(200, R"({"stats": 3})"));
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log, trap->URL("/trap", "localhost"));
  // The trap is started with the same TestPKI, so this CA lets the client verify the trap's
  // certificate.
  c.CheckManager.Platform.CAPEM = pki->ca_pem();
  // Names under .invalid are reserved and do not resolve, so the success below cannot rest on
  // reaching an API host.
  c.CheckManager.Platform.APIHost = "api.example.invalid";
  auto r = MustNew(c);
  RecordSome(*r);
  r->Flush();
  ASSERT_EQ(trap->RequestCount(), 1u);
  EXPECT_EQ(json::parse(trap->Requests()[0].body), kSomeDoc);
  EXPECT_TRUE(log->Has("3 stats sent\n"));
}

TEST(Submit, UnixSocketAgent) {
  auto trap = TrapServer::StartUnix();
  auto log = std::make_shared<CaptureLog>();
  auto r = MustNew(QuietConfig(log, trap->URL("abc123")));
  RecordSome(*r);
  r->Flush();
  ASSERT_EQ(trap->RequestCount(), 1u);
  auto req = trap->Requests()[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/write/abc123");
  // The Host header and the log line carry the name quorvant-agent, since a Unix socket has no
  // host and port to show.
  EXPECT_EQ(req.Header("Host"), "quorvant-agent");
  EXPECT_EQ(json::parse(req.body), kSomeDoc);
  EXPECT_EQ(log->Lines(), (Lines{"packaging metrics\n", "using socket transport\n",
                                 "[DEBUG] PUT http+unix://quorvant-agent", "3 stats sent\n"}));
}

TEST(FlushTask, SubmitsEveryIntervalAndStopsWithTheRegistry) {
  auto trap = TrapServer::StartHttp();
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log, trap->URL());
  c.Interval = "100ms";
  // The counter is added once, so it must survive each packaging. With resets on, the second
  // document would be empty, its submission would be skipped and the trap would not see three
  // requests.
  c.ResetCounters = "false";
  auto r = MustNew(c);
  r->Add("requests", 1);
  ASSERT_TRUE(trap->WaitForRequests(3, std::chrono::seconds(60)));
  for (const auto& req : trap->Requests()) {
    EXPECT_EQ(json::parse(req.body), json::parse(R"({"requests":{"_type":"L","_value":1}})"));
  }
  r.reset();
  // Let the trap finish reading what was sent before the registry went, then watch for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t seen = trap->RequestCount();
  // Five intervals long, so a flush task that was still running would add requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(trap->RequestCount(), seen);
}

// Destroying the registry cuts a submission short in its back-off wait.
TEST(FlushTask, DestructionEndsASubmissionInProgress) {
  auto trap = TrapServer::StartHttp();
  trap->SetDefault(TrapReply::Status(503));
  auto log = std::make_shared<CaptureLog>();
  Config c = QuietConfig(log, trap->URL());
  c.Interval = "50ms";
  auto r = MustNew(c);
  r->Add("requests", 1);
  // Once the first request is in, the registry is destroyed during that attempt or the 1 s wait
  // after it, well before the retries are used up.
  ASSERT_TRUE(trap->WaitForRequests(1, std::chrono::seconds(60)));
  r.reset();
  EXPECT_LT(trap->RequestCount(), 4u);
  // The line is already there when reset() returns, so destruction waits for the submission to
  // end. The log can still be read because the test holds its own shared_ptr.
  EXPECT_EQ(log->Matching("error sending metrics - trap call: context canceled").size(), 1u);
}

}  // namespace
}  // namespace quorvantmetrics
