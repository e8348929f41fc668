// Listener: a TCP listener on a loopback address that stands for a place the target rule refuses
// (or allows). It counts the connections it accepts. On each it reads until the peer stops sending,
// then answers "got:" followed by everything it read and ends its side (Mode::Echo), or answers
// "got:" at once without reading (Mode::Answer), or holds it open and never reads, writes or
// closes it (Mode::Silent: a server that accepts and stays silent). Settle tells, without waiting a
// fixed time, how many connections reached it before the call (not in Mode::Silent). UdpSink counts
// datagrams the same way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glimpsor::target::peers {

class Listener {
 public:
  enum class Mode { Echo, Answer, Silent };

  explicit Listener(const char* host, Mode mode = Mode::Echo) : host_(host), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Addr(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("unable to listen on " + host_);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }

  ~Listener() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_)
        ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : handlers_)
      t.join();
    for (int c : conns_)
      ::close(c);
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // Connections accepted, the listener's own (Settle) left out.
  std::size_t Accepted() const { return accepted_ - own_; }

  // Connects to the listener itself and waits for its answer: connections are accepted in the
  // order they arrived, so every connection made before the call has been counted by then. The
  // connections before the call; SIZE_MAX when the listener could not be reached.
  std::size_t Settle() {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Addr(port_);
    timeval limit{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::shutdown(c, SHUT_WR);
      char buf[64];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    if (got != "got:") return SIZE_MAX;
    ++own_;
    return Accepted();
  }

 private:
  sockaddr_in Addr(std::uint16_t port) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      if (mode_ == Mode::Silent) continue;
      handlers_.emplace_back([c, echo = mode_ == Mode::Echo] { Answer(c, echo); });
    }
  }

  // Reads until the peer's end of stream (bounded by a receive limit) when `echo`, answers and
  // ends its side; the destructor closes the socket.
  static void Answer(int c, bool echo) {
    timeval limit{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got = "got:";
    char buf[16384];
    for (ssize_t n; echo && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    for (std::size_t sent = 0; sent < got.size();) {
      ssize_t n = ::send(c, got.data() + sent, got.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  std::string host_;
  const Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::size_t own_ = 0;  // Settle's connections, all accepted (Settle runs on the test's thread)
  std::mutex mu_;
  std::vector<int> conns_;  // shut down and closed by the destructor
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

// A UDP socket on a loopback address (at `port`, or one the kernel chooses) that counts the
// datagrams reaching it and never answers.
class UdpSink {
 public:
  explicit UdpSink(const char* host, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(std::string("unable to bind UDP on ") + host);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  std::uint16_t Port() const { return port_; }

  // Datagrams received so far (loopback delivers a datagram before its send returns).
  std::size_t Received() {
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0)
      ++received_;
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t received_ = 0;
};

}  // namespace glimpsor::target::peers
