/*
 * Plays the broker end of the protocol on a loopback socket. One thread accepts clients, and each
 * connection gets a thread that reads a four-byte mode word and then follows the command or the
 * data dialogue until a read or write fails or the input breaks the format. What these threads
 * learn goes into members guarded by mu_, and each such update calls Changed() under that lock so
 * that WaitUntil() wakes. A command connection may also have a heartbeat thread, so writes to it
 * are serialised. Stop() ends the accept thread first, because only then can the list of
 * connections no longer grow while their threads are joined.
 */
#include "tests/support/rill_broker/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rill_broker {
namespace {

// The broker side's own copy of the protocol numbers.
constexpr std::uint32_t kCmdMode = 0xcc50cafe;
constexpr std::uint32_t kDataMode = 0xcc50face;
constexpr std::uint16_t kAuthCmd = 0xaaaa;
constexpr std::uint16_t kAuthPlain = 0x0000;
constexpr std::uint16_t kAuthResp = 0xaa00;
constexpr std::uint16_t kHbReq = 0x4848;
constexpr std::uint16_t kHb = 0xbea7;
constexpr std::uint16_t kBindReq = 0xb170;
constexpr std::uint16_t kBind = 0xb171;
constexpr std::uint16_t kUnbindReq = 0x071b;
constexpr std::uint16_t kUnbind = 0x171b;
constexpr std::uint16_t kStatusReq = 0xc7a7;
constexpr std::uint16_t kStatus = 0x57a7;
constexpr std::uint32_t kMaxPayload = 64u << 20;

// High byte first, so 0xb171 goes out as b1 71.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

// Shared by conns_, the serving thread and the heartbeat thread. The descriptor stays open until
// Stop() has joined both threads, so its number cannot be reused for another socket while one of
// them still works with it.
struct Peer::Connection {
  explicit Connection(int f) : fd(f) {}
  const int fd;
  std::thread thread;
  std::thread hb_thread;
  // Separate from mu, so that a send blocked on a full socket does not keep Shutdown() from
  // setting `closed` and waking it.
  std::mutex write_mu;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Guarded by the peer's mu_, not by the mu above.
  bool is_cmd = false;
  // When set, every byte read is appended to the peer's record of command bytes.
  bool record = false;

  // Ends both threads: the flag and the notify wake the heartbeat wait, and the socket shutdown
  // makes a blocked recv or send return. It does not close the descriptor, and calling it again is
  // harmless.
  void Shutdown() {
    {
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // Holds write_mu for the whole buffer, so a heartbeat cannot land in the middle of a reply.
  // MSG_NOSIGNAL turns a vanished client into a false result instead of a SIGPIPE. After false,
  // part of the buffer may already have been sent.
  bool Write(const std::vector<std::uint8_t>& b) {
    std::lock_guard lock(write_mu);
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// Reads exact byte counts from one connection, recording command bytes when asked.
class Reader {
 public:
  Reader(int fd, std::function<void(const std::uint8_t*, std::size_t)> rec)
      : fd_(fd), rec_(std::move(rec)) {}
  // Serves from in_ and calls recv only when that is used up: if six bytes arrive together, a read
  // of two and then of four needs one recv. False means the stream ended or failed before n bytes
  // came; n == 0 succeeds without touching the socket.
  bool Full(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        ssize_t r = ::recv(fd_, in_.data(), in_.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        pos_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      std::size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(buf + got, in_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    // Records bytes as they are handed out, not as they arrive, so data buffered early is still
    // recorded once it is read. An incomplete field is not recorded.
    if (rec_ && n > 0) rec_(buf, n);
    return true;
  }
  bool U8(std::uint8_t& v) { return Full(&v, 1); }
  bool U16(std::uint16_t& v) {
    std::uint8_t b[2];
    if (!Full(b, 2)) return false;
    v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::uint8_t b[4];
    if (!Full(b, 4)) return false;
    // Each byte is widened before the shift; as a plain int, a high byte shifted by 24 could run
    // into the sign bit.
    v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
        std::uint32_t{b[3]};
    return true;
  }
  // Allocates n bytes before any of them has arrived, so the caller must bound n. The prefixes in
  // Short() and Byte() limit it to 65535 and 255.
  bool Text(std::size_t n, std::string& out) {
    out.assign(n, '\0');
    return Full(reinterpret_cast<std::uint8_t*>(out.data()), n);
  }
  bool Short(std::string& out) {
    std::uint16_t n = 0;
    return U16(n) && Text(n, out);
  }
  bool Byte(std::string& out) {
    std::uint8_t n = 0;
    return U8(n) && Text(n, out);
  }
  void SetRecorder(std::function<void(const std::uint8_t*, std::size_t)> rec) {
    rec_ = std::move(rec);
  }

 private:
  int fd_;
  std::function<void(const std::uint8_t*, std::size_t)> rec_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64 * 1024);
  // The unread part of in_ is [pos_, end_); equal values mean it is empty.
  std::size_t pos_ = 0, end_ = 0;
};

Peer::Peer(Options opts, std::uint16_t port) : opts_(std::move(opts)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("rill peer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 64) < 0) {
    // Taken before close(), which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("rill peer: cannot listen: " + why);
  }
  // Reads the port back, since with port 0 the kernel chose it during bind.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Peer::~Peer() {
  Stop();
}

std::uint16_t Peer::FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void Peer::SetOptions(Options opts) {
  std::lock_guard lock(mu_);
  opts_ = std::move(opts);
}

// The accept thread is woken by the shutdown and joined before its descriptor is closed. A second
// call returns at once, even if the first is still joining.
void Peer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // Works on a copy so that mu_ is free during the joins: the serving threads take mu_ to record
  // what they read, and joining them with it held could deadlock.
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns)
    c->Shutdown();
  for (auto& c : conns) {
    // The serving thread goes first because it is the one that creates hb_thread; after this join,
    // hb_thread can no longer change.
    if (c->thread.joinable()) c->thread.join();
    if (c->hb_thread.joinable()) c->hb_thread.join();
    ::close(c->fd);
  }
  std::lock_guard lock(mu_);
  conns_.clear();
  Changed();
}

// Takes mu_ and then, in Shutdown(), the connection's mu. Code that holds a connection's mu must
// therefore not wait for mu_.
void Peer::DropCommandConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (c->is_cmd) c->Shutdown();
  }
}

void Peer::Changed() {
  ++changes_;
  cv_.notify_all();
}

void Peer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    auto c = std::make_shared<Connection>(fd);
    conns_.push_back(c);
    // mu_ is still held here and Serve() begins by locking it, so the new thread does no work
    // before c->thread is assigned.
    c->thread = std::thread([this, c] { Serve(c); });
  }
}

void Peer::Serve(std::shared_ptr<Connection> c) {
  // A snapshot: a later SetOptions() does not affect this connection.
  Options opts;
  {
    std::lock_guard lock(mu_);
    opts = opts_;
  }
  Reader r(c->fd, nullptr);
  std::uint32_t mode = 0;
  if (r.U32(mode)) {
    if (mode == kCmdMode) {
      ServeCommand(*c, r, opts);
    } else if (mode == kDataMode) {
      ServeData(*c, r, opts);
    }
  }
  c->Shutdown();
}

void Peer::ServeCommand(Connection& c, Reader& r, const Options& opts) {
  {
    std::lock_guard lock(mu_);
    c.is_cmd = true;
    ++cmd_conns_;
    Changed();
  }
  std::uint16_t cmd = 0, method = 0;
  AuthAttempt a;
  std::string queue_desc;
  if (!r.U16(cmd) || cmd != kAuthCmd || !r.U16(method) || method != kAuthPlain ||
      !r.Short(a.user) || !r.Short(queue_desc) || !r.Short(a.pass)) {
    return;
  }
  // "jobs", a zero byte and "work" give queue "jobs" and type "work". Without a zero byte, find()
  // returns npos and the whole text becomes the queue.
  std::size_t zero = queue_desc.find('\0');
  a.has_separator = zero != std::string::npos;
  a.queue = queue_desc.substr(0, zero);
  if (a.has_separator) a.queue_type = queue_desc.substr(zero + 1);
  {
    std::lock_guard lock(mu_);
    auths_.push_back(a);
    Changed();
  }
  if (opts.stall_auth) {
    std::uint8_t b;
    while (r.U8(b)) {
    }
    return;
  }
  std::vector<std::uint8_t> answer;
  if (opts.auth_answer) {
    answer = *opts.auth_answer;
  } else {
    Put16(answer, kAuthResp);
    Put16(answer, static_cast<std::uint16_t>(opts.key.size()));
    answer.insert(answer.end(), opts.key.begin(), opts.key.end());
  }
  // Goes out in the same write as the answer, scripted or not, so no heartbeat or reply can come
  // between them.
  answer.insert(answer.end(), opts.after_auth.begin(), opts.after_auth.end());
  if (!c.Write(answer)) return;

  // Set only now, so the authentication is not recorded. The callback locks mu_, which is not
  // recursive, so nothing may read from r while holding mu_; the cases below read their fields
  // first and lock afterwards.
  r.SetRecorder([this](const std::uint8_t* b, std::size_t n) {
    std::lock_guard lock(mu_);
    cmd_bytes_.insert(cmd_bytes_.end(), b, b + n);
    Changed();
  });
  if (opts.hb_count != 0) {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // Find our shared handle so the heartbeat thread keeps the connection alive.
      for (auto& sp : conns_) {
        if (sp.get() == &c) {
          c.hb_thread = std::thread([this, sp, opts] { SendHeartBeats(sp, opts); });
          break;
        }
      }
    }
  }

  for (;;) {
    std::uint16_t code = 0;
    if (!r.U16(code)) return;
    std::vector<std::uint8_t> reply;
    switch (code) {
      case kHbReq: {
        std::uint16_t ms = 0;
        if (!r.U16(ms)) return;
        std::lock_guard lock(mu_);
        hb_requests_.push_back(ms);
        Changed();
        break;
      }
      case kHb: {
        std::lock_guard lock(mu_);
        ++hbs_received_;
        Changed();
        break;
      }
      case kBindReq: {
        std::uint16_t flags = 0;
        std::string exchange, program;
        if (!r.U16(flags) || !r.Short(exchange) || !r.Short(program)) return;
        Put16(reply, kBind);
        Put32(reply, opts.bind_route_id);
        break;
      }
      case kUnbindReq: {
        std::uint32_t route = 0;
        std::string exchange;
        if (!r.U32(route) || !r.Short(exchange)) return;
        Put16(reply, kUnbind);
        Put32(reply, opts.unbind_success);
        break;
      }
      case kStatusReq: {
        // Each entry is a length-prefixed name and a 32-bit value, and a zero length ends the
        // list: "sent" with 42 becomes 00 04, the four letters, 00 00 00 2a.
        Put16(reply, kStatus);
        for (const auto& [k, v] : opts.status) {
          Put16(reply, static_cast<std::uint16_t>(k.size()));
          reply.insert(reply.end(), k.begin(), k.end());
          Put32(reply, v);
        }
        Put16(reply, 0);
        break;
      }
      default:
        return;  // a broker drops a client that speaks nonsense
    }
    if (!reply.empty() && !c.Write(reply)) return;
  }
}

// Waits before each send, so three heartbeats at 200 ms go out after about 200, 400 and 600 ms.
// The wait returns true only once the connection is closed. c->mu is released before mu_ is taken,
// which keeps to the lock order of DropCommandConnections().
void Peer::SendHeartBeats(std::shared_ptr<Connection> c, Options opts) {
  for (int sent = 0; opts.hb_count < 0 || sent < opts.hb_count; ++sent) {
    {
      std::unique_lock lock(c->mu);
      if (c->cv.wait_for(lock, opts.hb_interval, [&] { return c->closed; })) return;
    }
    std::vector<std::uint8_t> hb;
    Put16(hb, kHb);
    if (!c->Write(hb)) return;
    std::lock_guard lock(mu_);
    last_hb_sent_ = std::chrono::steady_clock::now();
    Changed();
  }
}

void Peer::ServeData(Connection& c, Reader& r, const Options& opts) {
  std::string key;
  if (!r.Short(key)) return;
  {
    std::lock_guard lock(mu_);
    // Noted before the key is checked, so rejected keys show up in DataKeys() too.
    data_keys_.push_back(key);
    ++data_conns_;
    Changed();
  }
  if (key != opts.key) return;  // not a key this broker handed out
  if (!opts.data_send.empty() && !c.Write(opts.data_send)) return;
  for (;;) {
    Record rec;
    std::uint32_t len = 0;
    // The length is checked before Text() allocates for it: exactly 64 MiB is accepted, one byte
    // more ends the connection. A record cut short is neither counted nor kept.
    if (!r.Byte(rec.exchange) || !r.Byte(rec.route) || !r.Full(rec.id.data(), rec.id.size()) ||
        !r.U32(len) || len > kMaxPayload || !r.Text(len, rec.payload)) {
      return;
    }
    std::lock_guard lock(mu_);
    ++record_count_;
    if (opts.keep_records) records_.push_back(std::move(rec));
    Changed();
  }
}

std::vector<AuthAttempt> Peer::Auths() const {
  std::lock_guard lock(mu_);
  return auths_;
}
std::vector<Record> Peer::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}
std::size_t Peer::RecordCount() const {
  std::lock_guard lock(mu_);
  return record_count_;
}
std::vector<std::uint8_t> Peer::CommandBytes() const {
  std::lock_guard lock(mu_);
  return cmd_bytes_;
}
std::vector<std::string> Peer::DataKeys() const {
  std::lock_guard lock(mu_);
  return data_keys_;
}
int Peer::CommandConnections() const {
  std::lock_guard lock(mu_);
  return cmd_conns_;
}
int Peer::DataConnections() const {
  std::lock_guard lock(mu_);
  return data_conns_;
}
int Peer::HeartBeatsReceived() const {
  std::lock_guard lock(mu_);
  return hbs_received_;
}
std::vector<std::uint16_t> Peer::HeartBeatRequests() const {
  std::lock_guard lock(mu_);
  return hb_requests_;
}
std::chrono::steady_clock::time_point Peer::LastHeartBeatSent() const {
  std::lock_guard lock(mu_);
  return last_hb_sent_;
}

// Reads changes_ before evaluating pred, so a change that arrives during the evaluation makes the
// wait return at once instead of being missed. pred runs without mu_ because the accessors lock
// it.
bool Peer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = changes_;
    }
    if (pred()) return true;
    std::unique_lock lock(mu_);
    // Wake on the next change, and look again now and then for conditions outside the peer.
    auto until =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    cv_.wait_until(lock, until, [&] { return changes_ != seen; });
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace rill_broker
