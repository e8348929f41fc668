/*
 * Lets tests talk to a server either through libcurl, for whole HTTP requests, or through plain
 * loopback sockets, for exact bytes and control over the connection. Send() runs one blocking
 * transfer whose callbacks fill the HttpResponse. RawExchange() connects, writes, collects the
 * answer and closes, while RawConn keeps its socket open and gathers input in got_, which its
 * waiting methods share through ReadUntil(). Listening occupies a port for as long as it lives.
 */
#include "tests/support/testing/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "lib/core/text.hpp"

namespace glimpsor::testing {
namespace {

// curl may call this many times for one body. Returning anything but the size it passed would
// abort the transfer.
std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Gets one header line per call, not zero-terminated. The first colon splits it, so "Host: a:80"
// gives "Host" and "a:80"; the blank line that ends the headers has no colon and is dropped.
std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* out) {
  auto* resp = static_cast<HttpResponse*>(out);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after "100 Continue")
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    resp->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", which HasHeader() can tell
// apart.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (core::EqualFold(n, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (core::EqualFold(h.first, name)) return true;
  }
  return false;
}

// A transfer failure is reported in `error`, not thrown, and whatever arrived before it stays in
// the response. An HTTP status such as 404 is not a failure here.
HttpResponse Send(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse resp;
  CURL* c = curl_easy_init();
  if (c == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = nullptr;
  for (const auto& h : req.headers)
    headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Makes curl ignore proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.method == "HEAD") {
    // A custom "HEAD" method alone would leave curl waiting for the body that Content-Length
    // announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty()) {
    // curl keeps only the pointer, so req.body must outlive the transfer; the explicit size lets
    // the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  } else {
    resp.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return resp;
}

// Reads until the server closes or the timeout passes, so a connection that is kept open costs the
// full timeout. A failed connect and a silent server both give an empty string.
std::string RawExchange(std::uint16_t port, const std::string& bytes,
                        std::chrono::seconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed on each round, so the timeout bounds the whole read and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

RawConn::RawConn(std::uint16_t port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connect, because the TCP window scale is settled in the handshake.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (connected_ && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return connected_;
}

// `enough` counts all bytes since the connection was made: with 100 in got_, asking for 150 waits
// for 50 more. `closed` tells an end or error of the stream from a timeout, since both return
// false.
bool RawConn::ReadUntil(std::size_t enough, std::chrono::milliseconds limit, bool& closed) {
  closed = false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got_.size() < enough) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  if (!connected_) return true;
  bool closed = false;
  // A size that is never reached, so input is drained until the peer closes or the limit passes.
  ReadUntil(SIZE_MAX, limit, closed);
  return closed;
}

bool RawConn::WaitReceived(std::size_t n, std::chrono::milliseconds limit) {
  bool closed = false;
  return connected_ && ReadUntil(n, limit, closed);
}

// Asks the kernel for the TCP state and reads nothing. Once the peer's FIN has arrived the state
// is no longer ESTABLISHED, even if data is still unread.
bool RawConn::PeerGone() const {
  if (!connected_) return true;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// Nothing here accepts; the kernel completes connections into the backlog, so a client can connect
// and then gets no answer.
Listening::Listening(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("unable to listen on a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listening::~Listening() {
  ::close(fd_);
}

// The port is released when `l` goes out of scope, so nothing reserves it for the caller.
std::uint16_t FreePort() {
  Listening l;
  return l.Port();
}

}  // namespace glimpsor::testing
