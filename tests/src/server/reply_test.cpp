// The transport's answers byte for byte, over real loopback sockets: what it writes for a
// handler's answer is what Beast's serializer writes for the same message once its payload and
// keep-alive are prepared (no length for a status without a body), for every method, HTTP version
// and connection choice, whether the transport writes the header itself or leaves it to Beast.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/server/transport.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

namespace http = boost::beast::http;
using testing::FreePort;
using testing::RawConn;

struct Answer {
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// What Beast writes for `a` answering a request of `version`, with `date` as the Date the
// transport adds when the handler set none. An answer whose status has no body (1xx, 204, 304)
// announces no length either: a cache that updates what it stored from a 304 must not learn a
// length of 0 for the image.
std::string BeastBytes(const Answer& a, unsigned version, bool head, bool keep_alive,
                       const std::string& date) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  for (const auto& [name, value] : a.fields)
    res.insert(name, value);
  if (!res.count(http::field::date)) res.set(http::field::date, date);
  res.body() = a.body;
  const bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
  if (!bodiless) res.prepare_payload();
  if (head) res.body().clear();
  res.keep_alive(keep_alive);
  std::ostringstream os;
  os << res;
  return os.str();
}

// The value of the first "Date" field of a response's header block; empty when there is none.
std::string DateOf(const std::string& response) {
  std::size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos) return {};
  at += 8;
  return response.substr(at, response.find("\r\n", at) - at);
}

TEST(Reply, IsWhatBeastWritesForTheSameMessage) {
  const std::string json = "{\"service\":\"glimpsor\",\"health\":200}\n";
  const std::vector<Answer> answers = {
      {200,
       {{"Access-Control-Allow-Origin", "*"},
        {"Vary", "Origin"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"X-Quorvant-Tag", "none"}},
       json},
      {404, {}, ""},
      {500, {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"X-A", "1"}, {"X-A", "2"}}, "error\n"},
      {503, {{"X-Spaced", " \t padded value\t "}, {"X-Empty", ""}, {"x-lower", "v"}}, "x"},
      {299, {{"X-Unknown", "status"}}, "?"},
      // Fields Beast rewrites, and statuses whose body rules it enforces: left to Beast.
      {200, {{"Connection", "keep-alive"}}, "c"},
      {200, {{"connection", "close, upgrade"}}, "c"},
      {200, {{"Content-Length", "99"}}, "short"},
      {200, {{"Transfer-Encoding", "gzip, chunked"}}, "t"},
      {204, {{"X-No", "content"}}, ""},
      {304, {}, ""},
      {101, {}, ""},
  };
  config::Settings settings;
  std::uint16_t port = FreePort();
  settings.server_address = "127.0.0.1:" + std::to_string(port);
  Transport t(settings, nullptr);
  Transport::Hooks hooks;
  hooks.handle = [&answers](ResponseWriter& w, Request r) -> asio::awaitable<void> {
    const Answer& a = answers.at(std::stoul(r.Path().substr(1)));
    for (const auto& [name, value] : a.fields)
      w.Header().Add(name, value);
    w.WriteHeader(a.status);
    w.Write(a.body);
    co_return;
  };
  auto served = std::async(std::launch::async, [&] { return t.Serve(std::move(hooks)); });
  ASSERT_TRUE(testing::Eventually([&] { return RawConn(port).Connected(); }));

  struct Request {
    const char* method;
    const char* version;
    const char* connection;  // the request's Connection field, if any
    bool keep_alive;         // what the transport then answers
  };
  const Request requests[] = {
      {"GET", "1.1", nullptr, true},   {"GET", "1.1", "close", false},
      {"GET", "1.0", nullptr, false},  {"GET", "1.0", "keep-alive", true},
      {"HEAD", "1.1", nullptr, true},  {"HEAD", "1.0", "keep-alive", true},
      {"HEAD", "1.1", "close", false},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (const Request& q : requests) {
      std::string request = std::string(q.method) + " /" + std::to_string(i) + " HTTP/" +
                            q.version + "\r\nHost: x\r\n";
      if (q.connection) request += std::string("Connection: ") + q.connection + "\r\n";
      RawConn conn(port);
      ASSERT_TRUE(conn.Send(request + "\r\n"));
      // The header block first, for the Date the transport chose; then exactly what Beast
      // writes, no more.
      ASSERT_TRUE(testing::Eventually([&] {
        conn.WaitReceived(conn.Received().size() + 1, std::chrono::milliseconds(50));
        return conn.Received().find("\r\n\r\n") != std::string::npos;
      })) << i;
      const unsigned version = std::string(q.version) == "1.1" ? 11 : 10;
      const bool head = std::string(q.method) == "HEAD";
      const std::string want =
          BeastBytes(answers[i], version, head, q.keep_alive, DateOf(conn.Received()));
      conn.WaitReceived(want.size(), std::chrono::seconds(10));
      if (!q.keep_alive) conn.WaitClosed(std::chrono::seconds(10));
      EXPECT_EQ(conn.Received(), want) << "answer " << i << ", " << q.method << " HTTP/"
                                       << q.version << " " << (q.connection ? q.connection : "");
    }
  }
  t.Close();
  EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace glimpsor::server
