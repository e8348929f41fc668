// The DevTools connection against a WebSocket peer on loopback that answers only once it holds a
// whole batch, and in reverse order: a batch reaches the browser at once and in order, and every
// command gets its own answer or failure.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/browser/internal/devtools.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using glimpsor::browser::Connection;
using nlohmann::json;

// Reads `batch` commands, then answers them last first; a command named "Fail.me" gets an error
// and "Never.answer" gets nothing. Records the methods in the order they arrived.
class Peer {
 public:
  explicit Peer(std::size_t batch) : batch_(batch) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools";
  }
  std::vector<std::string> Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  void Serve() {
    tcp::socket sock(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    std::vector<json> held;
    for (;;) {
      ws.read(buf, ec);
      if (ec) return;
      json cmd = json::parse(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      {
        std::lock_guard lock(mu_);
        arrived_.push_back(cmd.value("method", std::string()));
      }
      held.push_back(std::move(cmd));
      if (held.size() < batch_) continue;
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        const std::string method = it->value("method", std::string());
        if (method == "Never.answer") continue;
        json answer = {{"id", (*it)["id"]}, {"sessionId", it->value("sessionId", std::string())}};
        if (method == "Fail.me") {
          answer["error"] = {{"code", -32601}, {"message", "'Fail.me' wasn't found"}};
        } else {
          answer["result"] = {{"echo", method}};
        }
        ws.write(asio::buffer(answer.dump()), ec);
        if (ec) return;
      }
      held.clear();
    }
  }

  std::size_t batch_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::mutex mu_;
  std::vector<std::string> arrived_;
  std::thread thread_;
};

TEST(DevToolsBatch, GoesOutAtOnceInOrderAndMatchesEachAnswerToItsCommand) {
  Peer peer(3);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));

  std::vector<Connection::Command> batch;
  batch.push_back({"A.first", {{"n", 1}}});
  batch.push_back({"Fail.me"});
  batch.push_back({"C.third"});
  // The peer answers nothing before the third command: a batch sent one by one would hang here
  // until the limit.
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto answers = conn.Calls(ctx, "s1", std::move(batch));
  cancel();

  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]) << answers[0].Reason();
  EXPECT_EQ((*answers[0])["echo"], "A.first");
  ASSERT_FALSE(answers[1]);
  EXPECT_NE(answers[1].Reason().find("'Fail.me' wasn't found"), std::string::npos)
      << answers[1].Reason();
  ASSERT_TRUE(answers[2]) << answers[2].Reason();
  EXPECT_EQ((*answers[2])["echo"], "C.third");
  EXPECT_EQ(peer.Arrived(), (std::vector<std::string>{"A.first", "Fail.me", "C.third"}));
  conn.Shutdown();
}

TEST(DevToolsBatch, TheEndOfTheContextFailsOnlyTheAnswersNotIn) {
  Peer peer(2);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));

  std::vector<Connection::Command> batch;
  batch.push_back({"Never.answer"});
  batch.push_back({"B.second"});
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto answers = conn.Calls(ctx, "", std::move(batch));
  cancel();

  ASSERT_EQ(answers.size(), 2u);
  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].Reason(), "context deadline exceeded");
  // Answered before the limit, so kept although the first of the batch timed out.
  ASSERT_TRUE(answers[1]) << answers[1].Reason();
  EXPECT_EQ((*answers[1])["echo"], "B.second");

  // An ended context sends nothing.
  std::vector<Connection::Command> late;
  late.push_back({"Late.one"});
  auto none = conn.Calls(ctx, "", std::move(late));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0]);
  conn.Shutdown();
  EXPECT_EQ(peer.Arrived(), (std::vector<std::string>{"Never.answer", "B.second"}));
}

}  // namespace
