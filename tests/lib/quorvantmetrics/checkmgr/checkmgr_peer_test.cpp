// Traps from the check manager, applied to libcurl and sent to the in-process trap over HTTP,
// HTTPS (certificates made for the run) and a Unix socket.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/quorvantmetrics/checkmgr/checkmgr.hpp"
#include "lib/quorvantmetrics/checkmgr/curl_transport.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace quorvantmetrics::checkmgr {
namespace {

using glimpsor::support::TestPKI;
using glimpsor::support::TrapReply;
using glimpsor::support::TrapServer;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Runs traps built by the check manager against a local server to prove that a real libcurl
// transfer obeys them. A test starts a trap server, gives its URL and a Config to TrapFor, and
// passes the resulting trap to Put, which lets CurlTransport set up and run one transfer and
// returns the error, status and body. The server's record of requests then shows what arrived, or
// that nothing did. Certificate authorities are made once for the whole suite, after libcurl's
// global setup, and shared by the HTTPS tests.
struct Reply {
  Error err;  // no response
  long status = 0;
  std::string body;
};

// libcurl may deliver a response in several pieces, so each one is appended. The return value has
// to equal the number of bytes offered, because libcurl treats a different count as a write error
// and aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One PUT of `body` to the trap, the way a registry sends a document. `expect` false sends an
// empty "Expect:" header so libcurl does not wait for "100 Continue".
Reply Put(const Trap& trap, const std::string& body, bool expect = false, long timeout_ms = 30000) {
  // The same transport object first configures the handle and later performs the transfer, so it
  // has to live as long as both calls.
  CurlTransport transport(trap);
  CURL* h = curl_easy_init();
  Reply r;
  // A trap that cannot be applied ends here with status 0 and no transfer. The header list does
  // not exist yet, so the handle is all there is to release.
  if (Error err = transport.Apply(h)) {
    curl_easy_cleanup(h);
    r.err = err;
    return r;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!expect) headers = curl_slist_append(headers, "Expect:");
  // POSTFIELDS alone would make this a POST. The custom request changes the method word and keeps
  // the way the body is sent.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl keeps this pointer and does not copy the data, so `body` must stay alive and unchanged
  // until Perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // Stops libcurl from using signals for timeouts, which matters when Put runs on a second thread,
  // as in the Stop test.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The "*" matches every host, so proxy variables in the environment cannot divert a request
  // meant for the local server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Socket traps carry their own connect, write and read timeouts. Leaving this limit off lets the
  // tests see those and their messages.
  if (!trap.IsSocket) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  r.err = transport.Perform(h);
  // The status stays 0 when no response arrived, which is what the failure tests check next to
  // `err`.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// Takes the Config by value, so a caller can reuse its own copy. The URL is replaced in every
// case, but the API host only when unset, so a test can name the server's own address as the API
// host.
std::unique_ptr<CheckManager> Manager(const std::string& url, Config c = {}) {
  c.Check.SubmissionURL = url;
  if (!c.Platform.APIHost) c.Platform.APIHost = "api.example.test";
  auto [cm, err] = New(&c);
  // The streamed `*err` is evaluated only when the expectation fails, that is, when there is an
  // error to read.
  EXPECT_FALSE(err) << *err;
  if (cm) cm->Initialize();
  // `cm` is a structured binding, which a return statement does not move implicitly, and a
  // unique_ptr cannot be copied. The explicit move is required.
  return std::move(cm);
}

Trap TrapFor(const std::string& url, Config c = {}) {
  auto cm = Manager(url, std::move(c));
  if (!cm) return Trap{};
  auto [trap, err] = cm->GetSubmissionURL();
  EXPECT_FALSE(err) << *err;
  return trap;
}

// Holds three unrelated authorities: `pki_` signs the usual HTTPS server, `other_pki_` plays the
// wrong authority, and `named_pki_` issues a certificate for a host name only.
class CheckManagerPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Global setup is not thread-safe in every libcurl build, so it runs once here, before a test
    // creates a handle or starts a thread.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    pki_ = TestPKI::Generate();
    other_pki_ = TestPKI::Generate();
    named_pki_ = TestPKI::Generate({"trap.example.test"});
  }
  static void TearDownTestSuite() {
    pki_.reset();
    other_pki_.reset();
    named_pki_.reset();
    curl_global_cleanup();
  }
  static Config WithCA(const std::string& pem) {
    Config c;
    c.Platform.CAPEM = pem;
    return c;
  }
  static std::shared_ptr<TestPKI> pki_, other_pki_, named_pki_;
};
std::shared_ptr<TestPKI> CheckManagerPeer::pki_;
std::shared_ptr<TestPKI> CheckManagerPeer::other_pki_;
std::shared_ptr<TestPKI> CheckManagerPeer::named_pki_;

TEST_F(CheckManagerPeer, HttpTrapAnswersFromItsScriptInOrder) {
  auto server = TrapServer::StartHttp();
  // The replies come in three layers: four scripted, then the pushed ones (three "busy" and one
  // with stats 2), then the default once the queue is empty. That makes 4 + 3 + 1 = 8 queued
  // replies, and the ninth request gets "still busy".
  server->SetScript({TrapReply::Status(204), TrapReply::Json(200, R"({"stats": 12})"),
                     TrapReply::Json(200, R"({"stats": "12"})"), TrapReply::Status(404, "nope")});
  server->Push(TrapReply::Status(503, "busy"), 3);
  server->Push(TrapReply::Json(200, R"({"stats": 2})"));
  server->SetDefault(TrapReply::Status(503, "still busy"));

  const Trap trap = TrapFor(server->URL("/module/httptrap/abc/secret?x=1"));
  ASSERT_EQ(trap.URL.scheme(), "http");
  ASSERT_FALSE(trap.TLS);

  struct Want {
    long status;
    std::string body;
  };
  const Want want[] = {{204, ""},
                       {200, R"({"stats": 12})"},
                       {200, R"({"stats": "12"})"},
                       {404, "nope"},
                       {503, "busy"},
                       {503, "busy"},
                       {503, "busy"},
                       {200, R"({"stats": 2})"},
                       {503, "still busy"}};
  int i = 0;
  for (const auto& w : want) {
    SCOPED_TRACE(i);
    // The index goes into the body and is advanced here, after SCOPED_TRACE has taken its value.
    // Request 0 sends {"n":0} and request 8 sends {"n":8}, which ties the recorded requests to
    // their order.
    Reply r = Put(trap, R"({"n":)" + std::to_string(i++) + "}");
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.body, w.body);
  }
  EXPECT_EQ(server->Pending(), 0u);

  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), std::size(want));
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/module/httptrap/abc/secret?x=1");
  EXPECT_EQ(reqs[0].body, R"({"n":0})");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(reqs[8].body, R"({"n":8})");
  // A fresh connection for every request.
  EXPECT_EQ(server->ConnectionCount(), std::size(want));
}

TEST_F(CheckManagerPeer, LargeBodyWithExpectContinueIsAnswered) {
  auto server = TrapServer::StartHttp();
  // 3 MiB, or 3,145,728 bytes, is large enough for libcurl to add "Expect: 100-continue" by
  // itself, since Put does not suppress the header here.
  const std::string body(3 * 1024 * 1024, 'x');
  Reply r = Put(TrapFor(server->URL("/big")), body, /*expect=*/true);
  ASSERT_FALSE(r.err) << *r.err;
  // No reply was set, so 204 is what the server answers by default.
  EXPECT_EQ(r.status, 204);
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Expect"), "100-continue");
  EXPECT_EQ(reqs[0].body.size(), body.size());
}

TEST_F(CheckManagerPeer, HttpsIsVerifiedAgainstThePlatformCAOnly) {
  auto server = TrapServer::StartHttps(*pki_);
  server->SetDefault(TrapReply::Json(200, R"({"stats": 1})"));

  // Signed by the configured platform CA, for the URL's host: accepted.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const Trap trap = TrapFor(server->URL("/t", host), WithCA(pki_->ca_pem()));
    ASSERT_TRUE(trap.TLS && trap.TLS->RootCAs);
    Reply r = Put(trap, "{}");
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"stats": 1})");
  }
  // Two accepted requests form the baseline. The count has to remain 2 through both refusals
  // below, which shows that the body was not sent before the certificate was checked.
  EXPECT_EQ(server->RequestCount(), 2u);

  // The platform CA is another authority: the handshake fails, nothing is sent.
  Reply r = Put(TrapFor(server->URL("/t"), WithCA(other_pki_->ca_pem())), "{}");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("certificate"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server->RequestCount(), 2u);

  // The platform's API host gets the system roots, which do not know the test CA.
  Config api = WithCA(pki_->ca_pem());
  // The API host now equals the host in the URL, so the manager leaves TLS unset although a CA is
  // configured. libcurl then falls back to its default roots.
  api.Platform.APIHost = "127.0.0.1";
  const Trap api_trap = TrapFor(server->URL("/t"), api);
  EXPECT_FALSE(api_trap.TLS);
  r = Put(api_trap, "{}");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("certificate"));
  EXPECT_EQ(server->RequestCount(), 2u);
}

TEST_F(CheckManagerPeer, HttpsServerNameIsTheNameVerified) {
  // The certificate carries only trap.example.test; the trap is reached by address.
  auto server = TrapServer::StartHttps(*named_pki_);
  const std::string url = server->URL("/named");

  Reply r = Put(TrapFor(url, WithCA(named_pki_->ca_pem())), "{}");
  ASSERT_TRUE(r.err) << "the address is not a name of the certificate";
  // With no server name given, the URL's host is the name verified. The error has to mention that
  // address, which tells a name mismatch from an untrusted authority.
  EXPECT_THAT(*r.err, HasSubstr("127.0.0.1"));
  EXPECT_EQ(server->RequestCount(), 0u);

  Config c;
  // The broker's TLS settings supply both the CA and the name to verify. The connection still goes
  // to the address in the URL, while the certificate is checked against trap.example.test.
  c.Broker.TLS = TLSConfig{named_pki_->ca_pem(), "trap.example.test"};
  const Trap trap = TrapFor(url, c);
  ASSERT_TRUE(trap.TLS);
  EXPECT_EQ(trap.TLS->ServerName, "trap.example.test");
  r = Put(trap, R"({"a":1})");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status, 204);
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/named");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");

  // Same server name, wrong authority.
  c.Broker.TLS = TLSConfig{other_pki_->ca_pem(), "trap.example.test"};
  r = Put(TrapFor(url, c), "{}");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(*r.err, HasSubstr("certificate"));
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST_F(CheckManagerPeer, SocketTrapReachesTheAgentAsQuorvantAgent) {
  auto server = TrapServer::StartUnix();
  server->Push(TrapReply::Json(200, R"({"stats": 3})"));
  const std::string url = server->URL("check-42");
  ASSERT_EQ(url, "http+unix://" + server->SocketPath() + "/write/check-42");

  const Trap trap = TrapFor(url);
  ASSERT_TRUE(trap.IsSocket);
  // The socket path has moved out of the URL into SockTransport, and a fixed host name takes its
  // place. "/write/check-42" remains as the request target, and the host becomes the Host header
  // checked below.
  EXPECT_EQ(trap.URL.buffer(), "http+unix://quorvant-agent/write/check-42");
  EXPECT_EQ(trap.SockTransport->SocketPath, server->SocketPath());

  Reply r = Put(trap, R"({"m":{"_type":"L","_value":1}})");
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"stats": 3})");
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/write/check-42");
  EXPECT_EQ(reqs[0].Header("Host"), "quorvant-agent");
  EXPECT_EQ(reqs[0].body, R"({"m":{"_type":"L","_value":1}})");
}

TEST_F(CheckManagerPeer, SocketTrapTimesOut) {
  auto server = TrapServer::StartUnix();
  server->SetDefault(TrapReply::Silent());
  const Trap trap = TrapFor(server->URL("x"));

  const auto start = std::chrono::steady_clock::now();
  Reply r = Put(trap, "{}");
  ASSERT_TRUE(r.err);
  // The 1000 ms is the trap's own read timeout. Put's 30-second limit is not applied to a socket
  // trap.
  EXPECT_EQ(*r.err, "timed out reading the response after 1000 ms");
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The request did reach the server, so the time was spent waiting for the reply and not on
  // connecting or writing.
  EXPECT_TRUE(server->WaitForRequests(1, 10s));

  // Nobody listens on the socket file.
  const std::string path = server->SocketPath();
  // After the stop, a new connection to the old path has to fail. Only the presence of an error is
  // checked, not its text.
  server->Stop();
  r = Put(TrapFor("http+unix://" + path + "/write/x"), "{}");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
}

TEST_F(CheckManagerPeer, SocketTrapTimesOutWritingToAnAgentThatDoesNotRead) {
  // A listener that never accepts: the connection completes in the backlog, and the body fills
  // the socket buffers.
  const std::string path =
      std::filesystem::temp_directory_path() / ("checkmgr-" + std::to_string(getpid()) + ".sock");
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` was zeroed, so copying at most one byte less than the array leaves the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  // 8 MiB is meant to exceed what the socket buffers hold, so writing stalls until the one-second
  // write timeout. The descriptor and file are released before the assertions, which could
  // otherwise return early and leave them behind.
  Reply r = Put(TrapFor("http+unix://" + path + "/write/x"), std::string(8 * 1024 * 1024, 'x'));
  ::close(fd);
  ::unlink(path.c_str());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, "timed out writing the request after 1000 ms");
}

TEST_F(CheckManagerPeer, UnknownSchemesAreNotApplied) {
  // "none" is a valid trap URL with no scheme, so its message has empty parentheses: "unknown
  // scheme ()".
  for (const char* url : {"ftp://127.0.0.1/x", "none"}) {
    SCOPED_TRACE(url);
    const Trap trap = TrapFor(url);
    CurlTransport transport(trap);
    CURL* h = curl_easy_init();
    Error err = transport.Apply(h);
    curl_easy_cleanup(h);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "unknown scheme (" + std::string(trap.URL.scheme()) + ")");
  }
}

TEST_F(CheckManagerPeer, StopClosesConnectionsThatWereNeverAnswered) {
  auto server = TrapServer::StartHttp();
  server->SetDefault(TrapReply::Silent());
  const Trap trap = TrapFor(server->URL("/quiet"));
  Reply r;
  // Put blocks until a reply or an error, so it needs its own thread while the test stops the
  // server. `r` belongs to that thread until the join, and is read only afterwards.
  std::thread client([&] { r = Put(trap, "{}"); });
  ASSERT_TRUE(server->WaitForRequests(1, 30s));
  server->Stop();  // joins the server thread and drops the held connection
  client.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
  server->Stop();  // idempotent
}

}  // namespace
}  // namespace quorvantmetrics::checkmgr
