// DevTools message dispatch: each input is delivered to a live Connection as one WebSocket message
// from a loopback peer, between a command and its answer, while subscriptions are open. The answer
// that follows shows that the connection survived the message and kept matching ids.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "src/browser/internal/devtools.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using glimpsor::browser::Connection;

namespace {

// The peer: answers every command with the current fuzz message first and the command's result
// second.
class Peer {
 public:
  Peer() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  std::uint16_t Port() const { return port_; }
  void SetNext(std::string m) {
    std::lock_guard lock(mu_);
    next_ = std::move(m);
  }

 private:
  void Serve() {
    tcp::socket sock(ioc_);
    acceptor_.accept(sock);
    // Two frames go out per command: without this, the second waits for the first one's
    // acknowledgement.
    sock.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept();
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      auto cmd = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      buf.consume(buf.size());
      std::string fuzz;
      {
        std::lock_guard lock(mu_);
        fuzz = next_;
      }
      // As a binary frame: a text frame that is not UTF-8 ends the connection inside the
      // WebSocket layer before the dispatch sees it, and the browser never sends one.
      ws.binary(true);
      ws.write(asio::buffer(fuzz), ec);
      if (ec) return;
      ws.text(true);
      nlohmann::json answer = {{"id", cmd.value("id", 0)}, {"result", nlohmann::json::object()}};
      if (cmd.contains("sessionId")) answer["sessionId"] = cmd["sessionId"];
      ws.write(asio::buffer(answer.dump()), ec);
      if (ec) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::string next_;
  std::thread thread_;
};

struct Fixture {
  Peer peer;
  Connection conn;
  Fixture() {
    auto s = conn.Connect(core::Context::Background(),
                          "ws://127.0.0.1:" + std::to_string(peer.Port()) + "/devtools/browser");
    if (!s) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();  // lives for the whole run
  static std::uint64_t round = 0;
  // A session of its own per input: a message that fails a session fails only that one.
  std::string session = "s" + std::to_string(++round);
  f->peer.SetNext(std::string(reinterpret_cast<const char*>(data), size));
  auto events = f->conn.Subscribe(session, {"Page.loadEventFired", "Fetch.requestPaused"});
  auto browser = f->conn.Subscribe("", {"Target.attachedToTarget", "Target.detachedFromTarget"});
  // Bounded, so a reader that stopped shows as a failure here rather than as a hang.
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto r = f->conn.Call(ctx, session, "Runtime.evaluate", {{"expression", "1"}});
  cancel();
  // The answer arrives unless the fuzz message failed this very session first, or was itself an
  // answer to this command (an error, or a result that is not an object: a protocol error).
  bool protocol = glimpsor::browser::IsProtocolError(r.Failure());
  if (!r && !protocol && r.Reason() != "target crashed" && r.Reason() != "target detached") {
    std::fprintf(stderr, "the answer did not arrive: %s\n", r.Reason().c_str());
    std::abort();
  }
  return 0;
}
