// Byte streams the broker protocol is spoken over: the abstract Stream the framing primitives use,
// and Conn, a blocking TCP connection with optional read and write time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rill {

// A failure's text; no value means success.
using Err = std::optional<std::string>;

// The failures a caller may need to tell apart without reading their text.
enum class ErrorKind {
  Other,
  Refused,  // nothing listens at the address: the peer is not running
};

struct IoResult {
  std::size_t n = 0;  // bytes written or read
  Err err;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes `len` bytes. A stream either accepts all of them or reports an error; `n` tells how
  // many were accepted either way.
  virtual IoResult Write(const std::uint8_t* data, std::size_t len) = 0;
  // Reads between 1 and `len` bytes (len > 0). The end of the stream is the error "EOF".
  virtual IoResult Read(std::uint8_t* buf, std::size_t len) = 0;
};

// A connected TCP socket. Reads and writes block, bounded by the time-outs set on it.
//
// Close may be called from any thread while another thread is blocked in Read or Write on the
// same connection: it shuts the socket down, which wakes the blocked call with an error. The
// descriptor itself is released only when the last owner drops the Conn, so it is never reused
// under a concurrent call.
class Conn final : public Stream {
 public:
  struct Dialed {
    std::shared_ptr<Conn> conn;  // null on failure
    Err err;
    ErrorKind kind = ErrorKind::Other;  // Refused when every address refused the connection
  };
  // Connects to host:port, trying each resolved address in turn, all within `timeout`.
  // A refused connection gives a text that contains "connect: connection refused".
  static Dialed Dial(const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds timeout);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  IoResult Write(const std::uint8_t* data, std::size_t len) override;
  IoResult Read(std::uint8_t* buf, std::size_t len) override;

  // Turns the TCP no-delay option on or off.
  Err SetNoDelay(bool on);
  // Bounds each blocked read or write; zero removes the bound. An expired bound fails the call
  // with "... i/o timeout".
  Err SetReadTimeout(std::chrono::milliseconds d);
  Err SetWriteTimeout(std::chrono::milliseconds d);

  // Shuts the connection down in both directions (idempotent).
  void Close();
  // Closes the connection on purpose: failures that follow from it are not worth reporting.
  void Retire();
  bool Retired() const { return retired_.load(); }
  bool Closed() const { return closed_.load(); }

  // "address:port" of the peer, as connected.
  const std::string& RemoteAddress() const { return remote_; }

 private:
  Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}

  const int fd_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> retired_{false};
};

}  // namespace rill
