// A small loopback HTTP client for the tests of the server and of the binary: real requests through
// libcurl, raw bytes through a plain socket, and a free loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace glimpsor::testing {

struct HttpResponse {
  long status = 0;    // 0 when the exchange failed
  std::string error;  // the transfer failure, if any
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any letter case); empty when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::seconds timeout{60};
};

HttpResponse Send(const HttpRequest& req);
inline HttpResponse Get(const std::string& url, std::vector<std::string> headers = {}) {
  return Send(HttpRequest{"GET", url, std::move(headers), "", std::chrono::seconds(60)});
}

// Sends `bytes` to 127.0.0.1:`port` and returns everything read until the peer closes or
// `timeout` passes.
std::string RawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::seconds timeout = std::chrono::seconds(30));

// One raw TCP connection to 127.0.0.1:`port`, for tests that hold connections open or never read.
class RawConn {
 public:
  // `rcvbuf` > 0 sets a small receive buffer before connecting.
  explicit RawConn(std::uint16_t port, int rcvbuf = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // Sends all of `bytes`; false when the connection failed.
  bool Send(const std::string& bytes);
  // Reads until the peer closes (true) or `limit` passes (false); what was read is appended to
  // Received().
  bool WaitClosed(std::chrono::milliseconds limit);
  // Reads until Received() holds at least `n` bytes (true), or the peer closes or `limit` passes
  // (false).
  bool WaitReceived(std::size_t n, std::chrono::milliseconds limit);
  // True once the kernel no longer sees the connection as established (closed or reset by the
  // peer), without reading anything.
  bool PeerGone() const;
  const std::string& Received() const { return got_; }

 private:
  // Reads into got_ until `enough` holds (true), the peer closes (false, `closed` set) or `limit`
  // passes (false).
  bool ReadUntil(std::size_t enough, std::chrono::milliseconds limit, bool& closed);

  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// A socket listening on 127.0.0.1:`port` (0 picks one) until destroyed.
class Listening {
 public:
  explicit Listening(std::uint16_t port = 0);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace glimpsor::testing
