// The server over real loopback sockets: listening on several addresses, listen failures, the
// transport's own answers to malformed or oversized requests, client disconnects, and the two
// stop paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/server/transport.hpp"
#include "tests/src/server/fixtures.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

using testing::Eventually;
using testing::FreePort;
using testing::Get;
using ::testing::HasSubstr;
using testing::MemorySink;
using testing::RawConn;
using testing::RawExchange;
using ::testing::StartsWith;

std::string Url(std::uint16_t port, const std::string& path_and_query) {
  return "http://127.0.0.1:" + std::to_string(port) + path_and_query;
}

// A server with `settings` (no capture workers) listening on `addresses`, serving on a thread.
struct Served {
  // Returns once at least `expect_listening` listening lines are in the sink, so a test can
  // connect right after construction. With 0 the condition holds at once, which suits servers that
  // are meant to fail. The outcome of the wait is not checked here; a server that did not come up
  // shows in the test's own checks.
  Served(const std::string& addresses, std::size_t expect_listening,
         config::Settings settings = {}) {
    // The address list and the worker count replace whatever the caller put in `settings`; the
    // other fields, such as time limits, pass through unchanged.
    settings.server_address = addresses;
    settings.workers = 0;
    sink = std::make_shared<MemorySink>();
    auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
    srv = *Server::New(std::move(settings), log);
    // The task holds its own shared_ptr, so the server object lives until Serve has returned,
    // whatever happens to `srv`.
    result = std::async(std::launch::async, [s = srv] { return s->Serve(); });
    Eventually(
        [&] { return sink->Find({"glimpsor server listening on"}).size() >= expect_listening; });
  }
  // Close comes before the wait, because a running Serve would otherwise keep the future from
  // becoming ready. Tests that call result.get() leave the future invalid, and waiting on an
  // invalid future is undefined, hence the valid() check. Tests that stop the server themselves
  // reach Close a second time here, so it has to accept being repeated.
  ~Served() {
    srv->Close();
    if (result.valid()) result.wait();
  }

  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<Server> srv;
  std::future<errors::Status> result;
};

// Connects, sends `bytes` and closes at once.
void SendAndHangUp(std::uint16_t port, const std::string& bytes) {
  // The ASSERT macros need a void function and return from this helper alone; the calling test
  // runs on after such a failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
  // which would end the whole test program.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Waits until the sink holds `count` lines with all of `parts`; bounded.
bool WaitLines(MemorySink& sink, std::initializer_list<std::string> parts, std::size_t count) {
  // At least `count` lines, not exactly: tests that care about surplus lines compare the size of
  // Find's result themselves.
  return Eventually([&] { return sink.Find(parts).size() >= count; }, std::chrono::seconds(20));
}

TEST(Transport, TimeLimitsCloseSlowConnectionsWithoutAnAnswer) {
  std::uint16_t port = FreePort();
  config::Settings settings;
  // The header limit is kept well above the 300 ms idle limit: the trickled request at the end of
  // the test needs about 300 ms for its header and must not run into this one.
  settings.server_header_timeout = std::chrono::seconds(1);
  settings.server_body_timeout = std::chrono::milliseconds(300);
  settings.server_idle_timeout = std::chrono::milliseconds(300);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string kind;
    bool answered;  // a complete first request gets its answer before the idle close
  };
  for (const auto& c : {
           Case{"half header", "GET /health HTTP/1.1\r\nHost: x\r\n", "header_timeout", false},
           Case{"nothing at all", "", "header_timeout", false},
           Case{"short body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
                "body_timeout", false},
           Case{"idle keep-alive", health, "idle_timeout", true},
       }) {
    // The sink keeps the lines of earlier cases, and two cases share the kind header_timeout.
    // Counting first and then waiting for one line more ties the new line to this connection.
    std::size_t before = s.sink->Find({"[DEBUG] connection closed", c.kind}).size();
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10))) << c.name;
    // Five seconds is loose against limits of at most one second, which leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    if (c.answered) {
      EXPECT_THAT(conn.Received(), StartsWith("HTTP/1.1 200")) << c.name;
    } else {
      // A connection dropped for its header or body gets no bytes at all, not even an error
      // status.
      EXPECT_EQ(conn.Received(), "") << c.name;
    }
    EXPECT_TRUE(WaitLines(*s.sink, {"[DEBUG] connection closed", c.kind}, before + 1)) << c.name;
  }
  // The idle limit only runs between requests: a second request trickled in over more than the
  // idle limit is answered, because its header began in time.
  RawConn conn(port);
  // The first copy of the request is complete and is answered. The second follows in pieces of 8
  // bytes: the 33-byte request gives five, at offsets 0, 8, 16, 24 and 32, and the first of them
  // leaves after about 60 ms, inside the idle limit.
  ASSERT_TRUE(conn.Send(health));
  for (std::size_t i = 0; i < health.size(); i += 8) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(conn.Send(health.substr(i, 8)));
  }
  // After the second answer the connection goes idle and the server closes it; waiting for that
  // gives both answers time to arrive.
  conn.WaitClosed(std::chrono::seconds(10));
  // The first answer starts at index 0, so a search from index 1 can only hit the status line of
  // the second.
  EXPECT_EQ(conn.Received().find("HTTP/1.1 200", 1) != std::string::npos, true) << conn.Received();
}

// Settings whose four connection time limits are all `d`.
config::Settings EveryLimit(std::chrono::nanoseconds d) {
  config::Settings settings;
  settings.server_header_timeout = settings.server_idle_timeout = settings.server_body_timeout =
      settings.server_write_timeout = d;
  return settings;
}

// A connection's timer is not reset for every limit: a limit armed after a longer one must still
// end the connection on its own time, not on the longer one's.
TEST(Transport, AShortLimitAfterALongOneStillHolds) {
  std::uint16_t port = FreePort();
  config::Settings settings = EveryLimit(std::chrono::minutes(5));
  settings.server_header_timeout = std::chrono::milliseconds(300);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  // Idle (minutes) between two requests, then the header limit for a second header that stalls.
  RawConn conn(port);
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(conn.WaitReceived(1, std::chrono::seconds(10)));
  // Idle past the header limit of the first request, so the timer has woken and waits again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\n"));
  EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(20)));
  EXPECT_TRUE(WaitLines(*s.sink, {"[DEBUG] connection closed", "header_timeout"}, 1));
}

TEST(Transport, ARefusedBodysLingerEndsOnItsOwnWhenEveryLimitIsLong) {
  std::uint16_t port = FreePort();
  config::Settings settings = EveryLimit(std::chrono::minutes(5));
  settings.shutdown_timeout = std::chrono::minutes(1);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  // The client reads the refusal and then neither sends nor closes: only the linger's own bound
  // ends the connection, and a shutdown waits for that.
  RawConn conn(port);
  ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
  ASSERT_TRUE(conn.WaitClosed(std::chrono::seconds(20)));
  EXPECT_THAT(conn.Received(), StartsWith("HTTP/1.1 413"));
  s.srv->Shutdown(core::Context::Background());
  EXPECT_TRUE(s.sink->Find({"error during server shutdown"}).empty())
      << "the lingering connection outlived the shutdown time";
}

TEST(Transport, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::uint16_t port = FreePort();
  config::Settings settings;
  settings.server_max_connections = 3;
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    // Just the request line is sent, so the header stays incomplete and the connection keeps its
    // place under the cap without being answered.
    ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\n"));
  }
  // The server counts a connection once it has accepted it; wait for the three to be taken.
  for (int i = 0; i < 5; ++i) {
    // With three of three places taken, an extra connection is closed without an answer. It is the
    // closing that is checked, not a refused connect: the listener still accepts.
    RawConn extra(port);
    EXPECT_TRUE(extra.WaitClosed(std::chrono::seconds(10)));
    EXPECT_EQ(extra.Received(), "");
  }
  // The client may see the close before the server has written its log line, so the lines are
  // waited for.
  EXPECT_TRUE(WaitLines(*s.sink, {"[DEBUG] connection closed", "max_connections"}, 5));
  // Room again once a held connection ends: the listener never stopped accepting.
  held.pop_back();
  // The server needs a moment to notice that the held connection is gone, so early attempts may
  // still be turned away and are repeated. `status` lives outside the lambda so that the last
  // value shows in the failure message.
  long status = 0;
  EXPECT_TRUE(Eventually([&] { return (status = Get(Url(port, "/health")).status) == 200; },
                         std::chrono::seconds(20)))
      << status;
}

TEST(Transport, ServesEveryAddressUntilClosed) {
  std::uint16_t a = FreePort(), b = FreePort();
  // Waits for two listening lines, one for each address in the comma-separated list, before either
  // port is used.
  Served s("127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b), 2);
  for (std::uint16_t port : {a, b}) {
    auto r = Get(Url(port, "/health"));
    EXPECT_EQ(r.status, 200) << port << " " << r.error;
    EXPECT_EQ(
        s.sink->Find({"[INFO ] glimpsor server listening on 127.0.0.1:" + std::to_string(port)})
            .size(),
        1u);
  }
  s.srv->Close();
  // get() would block without limit on a Serve that does not return, so readiness is asserted
  // first.
  ASSERT_EQ(s.result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(s.result.get()) << "a closed server ends Serve without an error";
  // Status 0 stands for a request that got no HTTP answer, here because the connection fails.
  EXPECT_EQ(Get(Url(a, "/health")).status, 0) << "nothing listens any more";
}

TEST(Transport, ListenFailuresEndServeWithTheFirstError) {
  // Holds a port for the whole test, so that binding it again fails.
  testing::Listening busy;
  std::uint16_t free_port = FreePort();
  struct Case {
    // `failing` is the address as the error message names it, `cause` a part of the full error
    // text. The second case differs from the first by a space after the comma: the list is split
    // without trimming, so the space stays in the address and the host lookup fails before the
    // busy port matters.
    std::string addresses, failing, cause;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(free_port) + ",127.0.0.1:" + std::to_string(busy.Port()),
       "127.0.0.1:" + std::to_string(busy.Port()), "bind: address already in use"},
      {"127.0.0.1:" + std::to_string(free_port) + ", 127.0.0.1:" + std::to_string(busy.Port()),
       " 127.0.0.1:" + std::to_string(busy.Port()), "no such host"},
      {"localhost", "localhost", "missing port in address"},
      {"127.0.0.1:http", "127.0.0.1:http", "unknown port"},
  };
  for (const auto& c : cases) {
    // Expects no listening line, since the constructor must not wait for one that may not come.
    // The first two cases share free_port; each server is gone at the end of its loop turn, before
    // the next one starts.
    Served s(c.addresses, 0);
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    errors::Err err = s.result.get().Failure();
    const errors::Error* e = errors::AsError(err);
    ASSERT_NE(e, nullptr) << c.addresses;
    EXPECT_EQ(e->code.name, "Server");
    // The message names the address but not the cause, which is looked for in the full text of the
    // error.
    EXPECT_EQ(e->msg, "glimpsor server unable to start listening on " + c.failing);
    EXPECT_THAT(err->Text(), HasSubstr(c.cause));
    // One failure gives exactly one error line, with its cause.
    EXPECT_EQ(s.sink->Find({"[ERROR] server error", c.cause}).size(), 1u) << c.addresses;
  }
}

TEST(Transport, AnswersBadRequestsItselfWithoutTheChain) {
  std::uint16_t port = FreePort();
  Served s("127.0.0.1:" + std::to_string(port), 1);
  struct Case {
    // Three kinds of malformed input get 400: a broken request line, a bad percent escape and a
    // header line without a colon. The last case is well formed but carries a header value of 70 x
    // 1024 = 71680 bytes, which gets 431.
    std::string request, status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(port, c.request);
    // The request is cut to 60 characters so that the oversized header does not flood the failure
    // message.
    EXPECT_THAT(answer, StartsWith(c.status)) << c.request.substr(0, 60);
  }
  // The log handler writes "request received" for requests that go through the chain, so its
  // absence shows these did not. Bad input from a client is not logged as a server error either.
  EXPECT_TRUE(s.sink->Find({"request received"}).empty());
  EXPECT_TRUE(s.sink->Find({"[ERROR]"}).empty());
}

// The first response in `raw`: its status line, its header block and the body its Content-Length
// announces; `rest` is whatever followed it.
struct RawResponse {
  std::string status_line, header, body, rest;
};
// Without a line end or a blank line, the input goes to `rest` whole and the other fields stay
// empty, so a status check fails and the message can show the raw text.
RawResponse FirstResponse(const std::string& raw) {
  RawResponse r;
  std::size_t eol = raw.find("\r\n");
  std::size_t end = raw.find("\r\n\r\n");
  if (eol == std::string::npos || end == std::string::npos) {
    r.rest = raw;
    return r;
  }
  r.status_line = raw.substr(0, eol);
  // The length end - eol takes in the line end of the last header, so a search for "Name:
  // value\r\n" also matches the last line. For "A\r\nB: 1\r\n\r\n", eol is 1 and end is 7, which
  // gives the six characters "B: 1\r\n".
  r.header = raw.substr(eol + 2, end - eol);
  std::size_t length = 0;
  if (std::size_t at = r.header.find("Content-Length: "); at != std::string::npos) {
    // Skips the 16 characters of "Content-Length: "; stoul stops at the line end. Without that
    // header the length stays 0 and whatever follows the blank line lands in `rest`.
    length = std::stoul(r.header.substr(at + 16));
  }
  r.body = raw.substr(end + 4, length);
  // substr throws for a start beyond the end of the string, so the start is capped: a body cut
  // short gives a short `body` and an empty `rest`.
  r.rest = raw.substr(std::min(raw.size(), end + 4 + length));
  return r;
}

// `n` bytes of complete requests (padded at the end): a body that, read as the next request by
// mistake, would draw answers of its own.
std::string RequestsAsBody(std::size_t n) {
  // One request is 33 bytes. For n = 40000, 1212 of them make 39996 bytes and four 'z' fill the
  // rest; the loop stops before it would overshoot, so the padding length cannot go negative.
  const std::string one = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string out;
  while (out.size() + one.size() <= n)
    out += one;
  out.append(n - out.size(), 'z');
  return out;
}

// A chunk's size line.
std::string ChunkSize(std::size_t n) {
  // Chunk sizes are hexadecimal in HTTP/1.1: 40000 becomes "9c40".
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", n);
  return line;
}

// `head` must end with a line end but not with the blank line, as one more header is added here.
// An empty string among `chunks` would be written as a zero-size chunk and end the body early.
std::string Chunked(const std::string& head, const std::vector<std::string>& chunks) {
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : chunks)
    out += ChunkSize(c.size()) + c + "\r\n";
  return out + "0\r\n\r\n";
}

TEST(Transport, ABodyOverTheLimitIsRefusedBeforeItIsReadAndEndsTheConnection) {
  // A server that waited for a refused body would still be waiting when the check below gives up.
  std::uint16_t port = FreePort();
  config::Settings settings;
  settings.server_body_timeout = std::chrono::minutes(5);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  // This request would get 200 if its body were accepted, so a 413 comes from the body's size and
  // not from the route. It is left without its blank line so that the cases can add headers.
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // Added to the accepted requests so that the server ends the connection after its answer and
  // WaitClosed can return.
  const std::string close = "Connection: close\r\n";
  // Two halves make exactly the limit. The letter differs from the 'x' of the declared case, so
  // that each accepted case finds one log line of its own.
  const std::string half(kBodyLimit / 2, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;  // the body of an accepted request, as the log handler logs it
  };
  // Two of these cases send a size and no body data, so the refusal has to rest on the declared
  // size. In the chunked case with 40000 + 40000 bytes, the first chunk fits under 65536 and the
  // second goes past it.
  const Case refused[] = {
      {"declared 1 MiB, nothing sent", head + "Content-Length: 1048576\r\n\r\n", ""},
      {"declared one byte over, all sent",
       head + "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n" +
           RequestsAsBody(kBodyLimit + 1),
       ""},
      {"chunks past the limit", Chunked(head, {RequestsAsBody(40000), RequestsAsBody(40000)}), ""},
      {"one chunk declared past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkSize(kBodyLimit + 1), ""},
      {"a big declared body that waits for 100 Continue",
       head + "Expect: 100-continue\r\nContent-Length: 1048576\r\n\r\n", ""},
  };
  for (const auto& c : refused) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(20))) << c.name << ": not closed";
    RawResponse r = FirstResponse(conn.Received());
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Payload Too Large") << c.name << ": " << r.rest;
    EXPECT_THAT(r.header, HasSubstr("Content-Type: application/json\r\n")) << c.name;
    EXPECT_THAT(r.header, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_EQ(r.rest, "") << c.name << ": the body was read as another request";
    // The usual error document.
    ASSERT_TRUE(r.body.ends_with("}\n")) << c.name << ": " << r.body;
    auto doc = core::Json::parse(r.body, nullptr, false);
    EXPECT_EQ(doc["code"], (core::Json{{"name", "PayloadTooLarge"}, {"status", 413}})) << c.name;
    // The limit is spelled out in the text, so a change of kBodyLimit needs a change here too.
    EXPECT_EQ(doc["message"], "request body too large: the limit is 65536 bytes") << c.name;
    EXPECT_FALSE(doc.contains("error")) << c.name;
    EXPECT_EQ(doc.value("procedure", ""), "server::RefuseBody") << c.name;
  }
  EXPECT_TRUE(WaitLines(*s.sink, {"[ERROR] request body too large", "\"PayloadTooLarge\""},
                        std::size(refused)));
  // These checks have to run before the accepted cases below, which log "request received"
  // themselves.
  EXPECT_TRUE(s.sink->Find({"request received"}).empty()) << "a refused request reached a route";
  EXPECT_TRUE(s.sink->Find({"connection closed"}).empty()) << "counted as dropped";

  // At the limit, declared or chunked, the body is read and the request answered as usual.
  const Case accepted[] = {
      {"exactly the limit, declared",
       head + close + "Content-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n" +
           std::string(kBodyLimit, 'x'),
       std::string(kBodyLimit, 'x')},
      {"exactly the limit, chunked", Chunked(head + close, {half, half}), half + half},
  };
  for (const auto& c : accepted) {
    RawConn conn(port);
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(20))) << c.name;
    RawResponse r = FirstResponse(conn.Received());
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.name << ": " << r.body;
    EXPECT_EQ(r.rest, "") << c.name;
    // Logged as the log handler logs every body: clipped to the log's text limit.
    EXPECT_EQ(
        s.sink->Find({"[DEBUG] request received", "\"body\":\"" + logger::ClipText(c.body) + "\""})
            .size(),
        1u)
        << c.name;
  }
}

TEST(Transport, KeepAlivePipeliningHeadAndContinue) {
  std::uint16_t port = FreePort();
  Served s("127.0.0.1:" + std::to_string(port), 1);

  // Two pipelined requests on one connection, the second one closing it.
  std::string two =
      RawExchange(port,
                  "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /favicon.ico HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  // The second search starts one past the first hit, so it has to find another status line.
  auto first = two.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << two;
  EXPECT_NE(two.find("\"service\":\"glimpsor\""), std::string::npos);

  // HEAD announces the length of the 404 body but sends none.
  std::string head = RawExchange(port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(head, HasSubstr("Content-Length: "));
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // A client that waits for "100 Continue" before its body gets it.
  std::string cont = RawExchange(port,
                                 "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
  // The interim answer ends with its own blank line and the final one follows directly. The body
  // goes out together with the header here, so the test shows that the 100 is written, not that a
  // client has to wait for it.
  EXPECT_THAT(cont, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found"));
}

TEST(Transport, AClientThatHangsUpEndsItsRequest) {
  std::uint16_t port = FreePort();
  config::Settings settings;
  // Ten minutes rules out the request's own time limit, so a canceled context points to the
  // hang-up. With no capture workers the request is still waiting when the client leaves.
  settings.server_timeout = std::chrono::minutes(10);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  SendAndHangUp(port, "GET /?url=http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string line = s.sink->WaitFor("[ERROR] context canceled");
  ASSERT_FALSE(line.empty()) << "the request context did not end with the connection";
  EXPECT_THAT(line, HasSubstr("\"name\":\"ContextCanceled\""));
}

TEST(Transport, ShutdownLetsRequestsInFlightFinish) {
  std::uint16_t port = FreePort();
  config::Settings settings;
  // The waiting request runs into this limit and so ends by itself during the shutdown, well
  // within the 1.9 s that the next test sees Shutdown wait at the least.
  settings.server_timeout = std::chrono::milliseconds(500);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  auto pending =
      std::async(std::launch::async, [&] { return Get(Url(port, "/?url=http://127.0.0.1:9/")); });
  // This line shows that the request has reached the capture. Shutting down earlier could close
  // the listener before the request was taken.
  ASSERT_FALSE(s.sink->WaitFor("retrieving web image capture").empty());
  s.srv->Shutdown(core::Context::Background());
  auto r = pending.get();
  EXPECT_EQ(r.status, 500) << r.error;
  EXPECT_THAT(r.body, HasSubstr("\"name\":\"ContextTimeout\""));
  // The answer tells the client not to reuse the connection, since the server is going away.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(s.sink->Find({"error during server shutdown"}).empty());
  ASSERT_EQ(s.result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(s.result.get());
  EXPECT_EQ(Get(Url(port, "/health")).status, 0);
}

TEST(Transport, ShutdownStopsWhatOutlivesItsLimit) {
  std::uint16_t port = FreePort();
  config::Settings settings;
  settings.server_timeout = std::chrono::minutes(10);
  Served s("127.0.0.1:" + std::to_string(port), 1, settings);
  auto pending =
      std::async(std::launch::async, [&] { return Get(Url(port, "/?url=http://127.0.0.1:9/")); });
  ASSERT_FALSE(s.sink->WaitFor("retrieving web image capture").empty());
  auto start = std::chrono::steady_clock::now();
  // The background context brings no deadline, so the limit that ends the wait is Shutdown's own.
  s.srv->Shutdown(core::Context::Background());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  auto lines = s.sink->Find({"[ERROR] error during server shutdown"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"name\":\"ContextTimeout\""));
  auto r = pending.get();  // ends: the request was stopped with the server
  // The client may see an error status or a broken connection, so the check rules out nothing but
  // success.
  EXPECT_NE(r.status, 200);
}

}  // namespace
}  // namespace glimpsor::server
