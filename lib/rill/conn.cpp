/*
 * Opens TCP connections by name and moves bytes over them, turning each failure into a short text.
 * Dial resolves the host, tries the addresses in order against one deadline, and wraps the first
 * descriptor that connects in a Conn. Reads and writes then run on a blocking socket whose
 * time-outs the kernel enforces. The atomic closed_ flag links Close with a Read or Write in
 * another thread: it is set before the shutdown, so the woken call can report a local close
 * instead of a peer failure.
 */
#include "lib/rill/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "lib/core/text.hpp"

namespace rill {
namespace {

// The system's text for an errno value, starting with a lower-case letter ("connection refused").
std::string ErrnoText(int e) {
  std::string s = std::error_code(e, std::generic_category()).message();
  if (!s.empty()) s[0] = core::Lower(s[0]);
  return s;
}

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the colons of an IPv6 address apart from the port, as in "[::1]:80".
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// Connects one socket to `ai` before `deadline`. Returns the descriptor or -1 with `err` set.
int ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, std::string& err,
               int& sys) {
  // Non-blocking mode makes connect return at once, so the wait happens in poll, where the
  // deadline can bound it.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = "socket: " + ErrnoText(errno);
    return -1;
  }
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc < 0 && errno != EINPROGRESS) {
    sys = errno;
    err = "connect: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  // A result of 0 means the connection was made immediately and there is nothing to wait for.
  if (rc < 0) {
    for (;;) {
      // The remaining time is computed again on every pass, so interrupted polls don't extend the
      // wait. It is cut to whole milliseconds: 0.9 ms left counts as 0 and times out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        err = "connect: i/o timeout";
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = "poll: " + ErrnoText(errno);
        ::close(fd);
        return -1;
      }
      if (n == 0) continue;  // the deadline test above ends the wait
      // Writability only says that the attempt has ended. SO_ERROR holds its result, with 0 for
      // success.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) so_error = errno;
      if (so_error != 0) {
        // Dial compares this number with ECONNREFUSED; a time-out leaves it at 0.
        sys = so_error;
        err = "connect: " + ErrnoText(so_error);
        ::close(fd);
        return -1;
      }
      break;
    }
  }
  // Back to blocking mode: time-outs are handled by SO_RCVTIMEO/SO_SNDTIMEO from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    err = "fcntl: " + ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

Err SetTimeout(int fd, int opt, std::chrono::milliseconds d) {
  // A negative duration becomes 0, which for these socket options means no time-out at all.
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  timeval tv{};
  // The duration is split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
  // 500000.
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) < 0) {
    return "setsockopt: " + ErrnoText(errno);
  }
  return std::nullopt;
}

}  // namespace

Conn::Dialed Conn::Dial(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  const std::string target = fmt::format("{}:{}", host, port);
  // The deadline is fixed before the lookup, so time spent resolving the name leaves less for the
  // connection attempts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; the other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return {nullptr, fmt::format("dial {}: lookup {}: {}", target, host, why)};
  }
  std::string last = "no address";
  // Stays true only while each attempt ends in ECONNREFUSED. One refused address followed by one
  // that times out gives Other.
  bool refused = res != nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string err;
    int sys = 0;
    const std::string remote = AddressText(ai->ai_addr);
    int fd = ConnectOne(ai, deadline, err, sys);
    if (fd >= 0) {
      ::freeaddrinfo(res);
      // The constructor is private, so std::make_shared could not call it.
      return {std::shared_ptr<Conn>(new Conn(fd, remote)), std::nullopt};
    }
    refused = refused && sys == ECONNREFUSED;
    last = fmt::format("dial {} ({}): {}", target, remote, err);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return {nullptr, last, refused ? ErrorKind::Refused : ErrorKind::Other};
}

Conn::~Conn() {
  ::close(fd_);
}

IoResult Conn::Write(const std::uint8_t* data, std::size_t len) {
  IoResult r;
  // send may accept part of the data, so the loop continues from r.n. The write time-out bounds
  // each send, not the whole call, and on failure r.n still tells how much was accepted.
  while (r.n < len) {
    if (closed_.load()) {
      r.err = "write: use of closed connection";
      return r;
    }
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_, data + r.n, len - r.n, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        r.err = "write: i/o timeout";
      } else {
        r.err = closed_.load() ? "write: use of closed connection" : "write: " + ErrnoText(errno);
      }
      return r;
    }
    r.n += static_cast<std::size_t>(n);
  }
  return r;
}

IoResult Conn::Read(std::uint8_t* buf, std::size_t len) {
  IoResult r;
  for (;;) {
    if (closed_.load()) {
      r.err = "read: use of closed connection";
      return r;
    }
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) {
      r.n = static_cast<std::size_t>(n);
      return r;
    }
    if (n == 0) {
      // recv returns 0 both when the peer ends the stream and after a local shutdown; the flag
      // tells the two apart.
      r.err = closed_.load() ? "read: use of closed connection" : "EOF";
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.err = "read: i/o timeout";
    } else {
      r.err = closed_.load() ? "read: use of closed connection" : "read: " + ErrnoText(errno);
    }
    return r;
  }
}

Err Conn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) {
    return "setsockopt: " + ErrnoText(errno);
  }
  return std::nullopt;
}

Err Conn::SetReadTimeout(std::chrono::milliseconds d) {
  return SetTimeout(fd_, SO_RCVTIMEO, d);
}
Err Conn::SetWriteTimeout(std::chrono::milliseconds d) {
  return SetTimeout(fd_, SO_SNDTIMEO, d);
}

void Conn::Close() {
  // The exchange lets only the first caller reach the shutdown, and sets the flag before a blocked
  // call wakes.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Retire() {
  // Set before Close, so a thread woken by the shutdown already sees Retired() as true.
  retired_.store(true);
  Close();
}

}  // namespace rill
