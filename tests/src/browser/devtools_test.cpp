// The DevTools connection against a WebSocket peer on loopback that answers only once it holds a
// whole batch, and in reverse order: a batch reaches the browser at once and in order, and every
// command gets its own answer or failure; a message of the wrong shape fails at most the one
// command it names, and the connection goes on serving the others; a large message is not held
// once it is handled.
#include <malloc.h>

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
// and "Never.answer" gets nothing. A command named "Inject" first makes the peer send its
// parameter "text" as a message of its own, with every "$ID" in it replaced by the command's id.
// A command named "Huge" gets, instead of its answer, a message of "size" bytes: an answer to it,
// or an event when "event" is true; one named "Large" first sends an event of about "size" bytes.
// Records the methods in the order they arrived.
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
      if (cmd.value("method", std::string()) == "Inject") {
        std::string text = cmd["params"].value("text", std::string());
        const std::string id = std::to_string(cmd["id"].get<std::int64_t>());
        for (std::size_t at = text.find("$ID"); at != std::string::npos; at = text.find("$ID", at))
          text.replace(at, 3, id);
        ws.write(asio::buffer(text), ec);
        if (ec) return;
      }
      if (cmd.value("method", std::string()) == "Large") {
        const std::string event = R"({"method":"Test.large","params":{"data":")" +
                                  std::string(cmd["params"].value("size", 0), 'x') + R"("}})";
        ws.write(asio::buffer(event), ec);
        if (ec) return;
      }
      if (cmd.value("method", std::string()) == "Huge") {
        const auto size = cmd["params"].value("size", std::size_t{0});
        std::string text = cmd["params"].value("event", false)
                               ? R"({"method":"Page.screencastFrame","params":{"data":")"
                               : R"({"id":)" + std::to_string(cmd["id"].get<std::int64_t>()) +
                                     R"(,"result":{"data":")";
        text.resize(size - 3, 'A');
        text += "\"}}";
        ws.write(asio::buffer(text), ec);
        if (ec) return;
        if (!cmd["params"].value("event", false)) continue;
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

TEST(DevToolsMalformed, AMessageOfTheWrongShapeFailsAtMostTheCallItNames) {
  Peer peer(1);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));
  auto loads = conn.Subscribe("s1", {"Page.loadEventFired"});

  struct Case {
    std::string text;     // sent just before the answer to the command that asked for it
    std::string failure;  // what that command gets; empty: the peer's own answer
  };
  const Case cases[] = {
      // Events whose members have the wrong type: skipped.
      {R"({"method":"Page.loadEventFired","sessionId":1})", ""},
      {R"({"method":"Page.loadEventFired","sessionId":"s1","params":3})", ""},
      {R"({"method":"Page.loadEventFired","sessionId":"s1","params":["x"]})", ""},
      {R"({"method":7,"sessionId":"s1","params":{}})", ""},
      {R"({"method":"Inspector.targetCrashed","sessionId":null})", ""},
      {R"({"method":"Inspector.targetCrashed","sessionId":["s1"]})", ""},
      {R"({"method":"Target.detachedFromTarget","params":{"sessionId":5}})", ""},
      // Answers whose id names no command of ours: skipped.
      {R"({"id":"$ID","result":{}})", ""},
      {R"({"id":-$ID,"result":{}})", ""},
      {R"({"id":$ID.5,"result":{}})", ""},
      {R"({"id":null,"error":{"message":"x"}})", ""},
      {R"({"id":18446744073709551615,"result":{}})", ""},
      {R"({"id":9223372036854775808,"error":"x"})", ""},
      {R"({"id":1e400,"result":{}})", ""},
      // Not an object at the top.
      {R"([{"id":$ID,"result":{}}])", ""},
      {R"("text")", ""},
      {"42", ""},
      {"null", ""},
      // Answers to this very command with a malformed error or result: that command fails.
      {R"({"id":$ID,"error":"x"})", R"(Inject: "x")"},
      {R"({"id":$ID,"error":{"message":3,"data":4}})", "Inject: unknown error"},
      {R"({"id":$ID,"error":{"message":"gone","data":{"a":1}}})", "Inject: gone"},
      {R"({"id":$ID,"result":3})", "Inject: malformed answer (the result is not an object)"},
      {R"({"id":$ID,"result":null})", "Inject: malformed answer (the result is not an object)"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    auto r = conn.Call(ctx, "s1", "Inject", {{"text", c.text}});
    cancel();
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.Reason();
      EXPECT_EQ((*r)["echo"], "Inject") << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.Reason(), c.failure) << c.text;
      EXPECT_TRUE(glimpsor::browser::IsProtocolError(r.Failure())) << c.text;
    }
  }

  // Both sessions still work, and the first load event the subscription sees is the well-formed
  // one sent last: none of the malformed ones reached it.
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto browser = conn.Call(ctx, "", "Browser.getVersion");
  ASSERT_TRUE(browser) << browser.Reason();
  auto last = conn.Call(
      ctx, "s1", "Inject",
      {{"text", R"({"method":"Page.loadEventFired","sessionId":"s1","params":{"timestamp":2}})"}});
  ASSERT_TRUE(last) << last.Reason();
  auto ev = loads->Next(ctx);
  cancel();
  ASSERT_TRUE(ev) << ev.Reason();
  EXPECT_EQ(ev->params, (json{{"timestamp", 2}}));
  conn.Shutdown();
}

// An answer larger than the connection keeps (a huge screenshot) fails its command alone; an
// oversized event is dropped; the connection serves the next commands.
TEST(DevToolsOversized, AMessageOverTheLimitFailsOnlyItsCommand) {
  Peer peer(1);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));
  constexpr std::size_t kOver = (64u << 20) + 100;
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto huge = conn.Call(ctx, "s1", "Huge", {{"size", kOver}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.Reason(), "Huge: devtools message too large");
  EXPECT_TRUE(glimpsor::browser::IsTooLarge(huge.Failure()));
  // Just below the limit, the answer is read.
  auto big = conn.Call(ctx, "s1", "Huge", {{"size", (64u << 20) - 100}});
  ASSERT_TRUE(big) << big.Reason();
  EXPECT_EQ((*big)["data"].get_ref<const std::string&>().size(), (64u << 20) - 100 - 29);
  auto after = conn.Call(ctx, "s1", "B.after");
  ASSERT_TRUE(after) << after.Reason();
  EXPECT_EQ((*after)["echo"], "B.after");
  auto event = conn.Call(ctx, "s1", "Huge", {{"size", kOver}, {"event", true}});
  ASSERT_TRUE(event) << event.Reason();
  EXPECT_EQ((*event)["echo"], "Huge");
  cancel();
  conn.Shutdown();
}

// A connection that lives on after a message far larger than the usual ones (an image) does not
// keep the memory it read it into: what the process holds comes back to where it was.
TEST(DevToolsMemory, ALargeMessageIsNotHeldOnceHandled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator is in place";
#endif
  constexpr std::size_t kMiB = 1u << 20;
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // allocated from the arenas, and mapped on their own
  };
  Peer peer(1);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(conn.Call(ctx, "", "Warm.up"));
  const std::size_t before = in_use();
  // The event comes first, so it has been handled by the time the answer is in.
  auto r = conn.Call(ctx, "", "Large", {{"size", 16 * kMiB}});
  cancel();
  ASSERT_TRUE(r) << r.Reason();
  EXPECT_LT(in_use(), before + 2 * kMiB);
  conn.Shutdown();
}

}  // namespace

// A tap is called on the reader with the events of its session and methods, each once, in order,
// before the answer that followed them wakes its caller; once destroyed it is called no more.
TEST(DevToolsTap, SeesItsEventsUntilItIsGone) {
  Peer peer(1);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));
  std::mutex mu;
  std::vector<std::string> heard;
  auto tap = conn.Listen("s1", {"Network.requestWillBeSent", "Network.loadingFinished"},
                         [&](const std::string& method, const json& params) {
                           std::lock_guard lock(mu);
                           heard.push_back(method + " " + params.value("requestId", ""));
                         });
  auto inject = [&](const std::string& text) {
    auto [ctx, cancel] =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    auto r = conn.Call(ctx, "s1", "Inject", {{"text", text}});
    cancel();
    ASSERT_TRUE(r) << text << ": " << r.Reason();
  };
  inject(R"({"method":"Network.requestWillBeSent","sessionId":"s1","params":{"requestId":"a"}})");
  inject(R"({"method":"Network.requestWillBeSent","sessionId":"s2","params":{"requestId":"b"}})");
  inject(R"({"method":"Network.responseReceived","sessionId":"s1","params":{"requestId":"a"}})");
  inject(R"({"method":"Network.loadingFinished","sessionId":"s1","params":{"requestId":"a"}})");
  inject(R"({"method":"Network.loadingFinished","params":{"requestId":"c"}})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::string>{"Network.requestWillBeSent a",
                                               "Network.loadingFinished a"}));
  }
  tap.reset();
  inject(R"({"method":"Network.requestWillBeSent","sessionId":"s1","params":{"requestId":"d"}})");
  std::lock_guard lock(mu);
  EXPECT_EQ(heard.size(), 2u) << "called after it was destroyed";
}

// A tap's callback answers an event with Send on the reader itself: the command goes out before
// anything the caller sends after the event, its answer is dropped without disturbing the next
// call's, and nothing is sent on a session that has failed.
TEST(DevToolsTap, ItsCallbackSendsWithoutWaiting) {
  Peer peer(1);
  Connection conn;
  ASSERT_TRUE(conn.Connect(core::Context::Background(), peer.Url()));
  auto tap =
      conn.Listen("s1", {"Page.javascriptDialogOpening"}, [&](const std::string&, const json&) {
        conn.Send("s1", {{"Page.handleJavaScriptDialog", {{"accept", false}}}});
      });
  auto call = [&](const std::string& session, std::string_view method, json params) {
    auto [ctx, cancel] =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    auto r = conn.Call(ctx, session, method, std::move(params));
    cancel();
    return r;
  };
  auto opened = call("s1", "Inject",
                     {{"text", R"({"method":"Page.javascriptDialogOpening","sessionId":"s1",)"
                               R"("params":{"type":"alert"}})"}});
  ASSERT_TRUE(opened) << opened.Reason();
  auto next = call("s1", "Next.call", json::object());
  ASSERT_TRUE(next) << next.Reason();
  EXPECT_EQ((*next)["echo"], "Next.call");

  conn.FailSession("s1", "target detached");
  conn.Send("s1", {{"Not.sent"}});
  auto last = call("s2", "Last.call", json::object());
  ASSERT_TRUE(last) << last.Reason();
  EXPECT_EQ(peer.Arrived(), (std::vector<std::string>{"Inject", "Page.handleJavaScriptDialog",
                                                      "Next.call", "Last.call"}));
  tap.reset();
  conn.Shutdown();
}
