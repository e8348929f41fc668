// The transport: listeners, HTTP/1.1 connections, their time limits and the stop paths. This is
// the one translation unit of the server that uses Boost.Beast.
#include "src/server/transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/core/chan.hpp"
#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"
#include "src/target/target.hpp"

namespace glimpsor::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The largest request header block read.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A system error text in the usual lower-case form ("address already in use").
std::string ErrText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

std::string HttpDate() {
  return core::UtcNowText("%a, %d %b %Y %H:%M:%S GMT");
}

// The status line and header block Beast writes for an answer with a body of `length` bytes once
// its payload and keep-alive are prepared: the handler's fields in order, then Date unless the
// handler set one, Content-Length, and Connection where the keep-alive choice must be said. Made
// here in one buffer; nullopt where Beast's own rules decide: a handler field Beast rewrites
// (Connection, Content-Length, Transfer-Encoding), or a status outside 200-599, 204 or 304.
std::optional<std::string> DirectHead(int status, unsigned version, const Headers& header,
                                      bool keep_alive, std::size_t length) {
  if (status < 200 || status > 599 || status == 204 || status == 304) return std::nullopt;
  bool dated = false;
  std::size_t size = 128;
  for (const auto& [name, value] : header.Fields()) {
    if (Headers::SameName(name, "Connection") || Headers::SameName(name, "Content-Length") ||
        Headers::SameName(name, "Transfer-Encoding"))
      return std::nullopt;
    dated = dated || Headers::SameName(name, "Date");
    size += name.size() + value.size() + 4;
  }
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += core::TrimBlanks(value);  // a field value as Beast keeps it
    head += "\r\n";
  };
  for (const auto& [name, value] : header.Fields())
    field(name, value);
  if (!dated) field("Date", HttpDate());
  field("Content-Length", std::to_string(length));
  if (version >= 11 && !keep_alive) field("Connection", "close");
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

// Whether an answer with `status` never has a body (nor a length announced for one).
bool Bodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Splits the request target into the decoded path and the raw query. False when the target is
// not a usable origin-form, absolute-form or "*" target.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target == "*") {
    path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    path = u->path();
    raw_query = u->encoded_query();
    return true;
  }
  std::size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto pct = boost::urls::make_pct_string_view(p);
  if (!pct) return false;
  path = pct->decode();
  return true;
}

// The message handlers see, from a received header (the body is added by the caller); null when
// the target is not usable.
std::shared_ptr<Message> NewMessage(const http::request_header<>& h, const std::string& remote) {
  auto msg = std::make_shared<Message>();
  msg->method = std::string(h.method_string());
  msg->target = std::string(h.target());
  if (!SplitTarget(msg->target, msg->path, msg->raw_query)) return nullptr;
  for (const auto& f : h)
    msg->header.Add(f.name_string(), f.value());
  msg->remote_addr = remote;
  return msg;
}

// The most read of a keep-alive connection's next request while it has not begun.
constexpr std::size_t kFirstRead = 4096;

// After a refused body: how long and how much of what the client still sends is read and dropped
// before the socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// One listen address "host:port"; the host may be empty (every interface) or a bracketed IPv6
// literal.
struct ListenAddr {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<ListenAddr> ParseListenAddr(const std::string& addr, std::string& why) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  ListenAddr out;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) {
      why = "missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    why = "too many colons in address";
    return std::nullopt;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    why = "unknown port";
    return std::nullopt;
  }
  out.host = host;
  out.port = static_cast<std::uint16_t>(std::stoul(port));
  return out;
}

// The failure of listening on `addr`, as Serve returns it.
errors::Err ListenFailure(const std::string& addr, const std::string& cause, bool in_use = false) {
  std::string text = "listen tcp " + addr + ": " + cause;
  errors::Err inner = in_use ? std::make_shared<const errors::AddressInUseError>(std::move(text))
                             : errors::Plain(std::move(text));
  return errors::Share(errors::Wrap(inner, errors::ErrServer,
                                    "glimpsor server unable to start listening on " + addr));
}

// Opens, binds and listens on `ep`.
error_code OpenAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ec;
  if (ep.address().is_v6() && ep.address().is_unspecified())
    acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Accept failures that pass: the listener tries again after a pause.
bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE;
}

// A parse failure the client is told about with 400 (an end of stream, complete or in the middle
// of a message, is the client leaving, not a bad request).
bool BadRequest(const error_code& ec) {
  return ec.category() == error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using Clock = std::chrono::steady_clock;

// One accepted connection. It lives on one event loop, run by one I/O thread: its coroutine, its
// timer's handler and what is posted to it from elsewhere run there, one at a time.
struct Conn {
  Conn(tcp::socket s, const core::Context& parent, std::chrono::nanoseconds t)
      : socket(std::move(s)), timer(socket.get_executor()), tick(t) {
    std::tie(ctx, cancel) = core::Context::WithCancel(parent);
  }
  tcp::socket socket;
  std::atomic<bool> idle{false};  // waiting for the next request (read by Stop on any thread)

  // Parent of the contexts of the connection's requests: each request's node registers on its own
  // connection's node, not on the one node that every connection shares.
  core::Context ctx;
  core::CancelFunc cancel;

  // The time limit running on the connection (none while `limit` is null) and the timer that
  // enforces it. A wait on the timer lasts at most `tick`, the shortest limit, so a limit armed
  // later never passes before the pending wait ends: arming only moves the deadline. Each wake
  // closes the connection when the deadline has passed and otherwise waits again, until the
  // deadline at the latest.
  asio::steady_timer timer;
  const std::chrono::nanoseconds tick;
  const char* limit = nullptr;
  Clock::time_point deadline;
  bool waiting = false;  // a wait is pending on the timer, ending at `wakes`
  Clock::time_point wakes;
  std::uint64_t waits = 0;        // numbers the waits: the handler of a replaced one does nothing
  const char* expired = nullptr;  // the limit that closed the connection, if one did

  // The request being handled (0 between requests) and whether its disconnect watch is pending.
  std::uint64_t requests = 0;
  std::uint64_t handling = 0;
  bool watching = false;
};

// Which phase a time limit guards; the name is the metric kind "<name>_timeout" and the log data.
struct Limit {
  const char* name;
  std::chrono::nanoseconds d;
};

// Starts a wait on the connection's timer that ends at `at`, replacing the pending one.
void WaitUntil(const std::shared_ptr<Conn>& c, Clock::time_point at);

void Wake(const std::shared_ptr<Conn>& c, std::uint64_t mine, error_code ec) {
  if (mine != c->waits) return;
  c->waiting = false;
  if (ec || c->limit == nullptr || !c->socket.is_open()) return;
  const auto now = Clock::now();
  if (now < c->deadline) {
    WaitUntil(c, std::min(c->deadline, now + c->tick));
    return;
  }
  c->expired = c->limit;
  c->limit = nullptr;
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

void WaitUntil(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  const std::uint64_t mine = ++c->waits;
  c->waiting = true;
  c->wakes = at;
  c->timer.expires_at(at);
  c->timer.async_wait([c, mine](error_code ec) { Wake(c, mine, ec); });
}

// Starts (or restarts) the connection's time limit: when it passes before the next Arm or Disarm,
// the socket is closed, which ends the pending read or write. A limit of zero or less is none.
void Arm(const std::shared_ptr<Conn>& c, Limit l) {
  if (l.d <= std::chrono::nanoseconds::zero()) {
    c->limit = nullptr;
    return;
  }
  const auto now = Clock::now();
  c->limit = l.name;
  c->deadline = now + l.d;
  if (!c->waiting || c->wakes > c->deadline) WaitUntil(c, std::min(c->deadline, now + c->tick));
}

void Disarm(const std::shared_ptr<Conn>& c) {
  c->limit = nullptr;
}

// Ends the pending wait, so that its handler lets go of the connection.
void StopTimer(const std::shared_ptr<Conn>& c) {
  c->limit = nullptr;
  c->waiting = false;
  ++c->waits;
  c->timer.cancel();
}

// The connection time limits of the settings.
struct Limits {
  explicit Limits(const config::Settings& s)
      : header{"header", s.server_header_timeout},
        body{"body", s.server_body_timeout},
        write{"write", s.server_write_timeout},
        idle{"idle", s.server_idle_timeout} {}
  Limit header;
  Limit body;
  Limit write;
  Limit idle;

  // The longest a wait on a connection's timer lasts: the shortest of the limits (the linger time
  // when there is none).
  std::chrono::nanoseconds Tick() const {
    std::chrono::nanoseconds t = kLingerTime;
    bool any = false;
    for (const Limit& l : {header, body, write, idle}) {
      if (l.d <= std::chrono::nanoseconds::zero()) continue;
      t = any ? std::min(t, l.d) : l.d;
      any = true;
    }
    return t;
  }
};

using Parser = http::request_parser<http::string_body>;

// Splits "a,b,c" on commas; every piece is kept as it is, empty ones too.
std::vector<std::string> SplitAddresses(const std::string& all) {
  std::vector<std::string> addrs;
  for (std::size_t from = 0;;) {
    std::size_t comma = all.find(',', from);
    addrs.push_back(all.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return addrs;
}

// The endpoint to listen on for `la`: every interface for an empty host (IPv6 and IPv4 where the
// machine has IPv6), an address literal as it is, a name resolved (its first IPv4 address, else
// its first). Reports the failure and yields nothing when the name does not resolve.
asio::awaitable<std::optional<tcp::endpoint>> Resolve(
    const std::string& addr, const ListenAddr& la, const std::function<void(errors::Err)>& report) {
  error_code ec;
  if (la.host.empty()) co_return tcp::endpoint(tcp::v6(), la.port);
  if (auto ip = asio::ip::make_address(la.host, ec); !ec) co_return tcp::endpoint(ip, la.port);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(la.host, std::to_string(la.port),
                                                        tcp::resolver::numeric_service, kNoThrow);
  if (rec || results.empty()) {
    report(ListenFailure(addr, "lookup " + la.host + ": no such host"));
    co_return std::nullopt;
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  }
  co_return results.begin()->endpoint();
}

}  // namespace

struct Transport::Impl {
  // One event loop per I/O thread. A connection stays on the loop it was accepted onto, so its
  // work needs no strand, wakes no other thread and shares no reactor or timer queue lock with the
  // connections of other threads.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next_loop{0};

  std::mutex mu;  // guards served, acceptors, conns and threads
  std::condition_variable cv;
  bool served = false;
  // Set under `mu`; read without it on the request path. A connection marks itself idle before it
  // reads `stopping`, and Stop sets `stopping` before it reads the idle marks, so one of the two
  // always sees the other: no idle connection is left open by a stop.
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<Conn>> conns;

  // Parent of every connection's context; ended by Close.
  core::Context base;
  core::CancelFunc cancel_base;

  const std::string addresses;
  const Limits limits;
  const std::chrono::nanoseconds tick;
  const std::int64_t max_conns;
  const std::shared_ptr<logger::Logger> log;
  Hooks hooks;  // set by Serve before the first listener starts, read-only after

  Impl(const config::Settings& settings, std::shared_ptr<logger::Logger> l)
      : addresses(settings.server_address),
        limits(settings),
        tick(limits.Tick()),
        max_conns(settings.server_max_connections),
        log(std::move(l)) {
    std::tie(base, cancel_base) = core::Context::WithCancel(core::Context::Background());
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));  // each run by one thread
      // A loop opens its reactor's descriptors with its first timer or socket; made here, they
      // are all open from the start instead of appearing as connections first reach each loop.
      asio::steady_timer opens_the_reactor(*loops.back());
    }
  }

  void StartThreads() {
    std::lock_guard lock(mu);  // OnIOThread reads the list under the same lock
    for (auto& loop : loops) {
      work.push_back(asio::make_work_guard(*loop));
      threads.emplace_back([l = loop.get()] { l->run(); });
    }
  }

  // The loop the next connection or listener goes to, in turn.
  asio::io_context& NextLoop() { return *loops[next_loop.fetch_add(1) % loops.size()]; }

  // Callers hold `mu`.
  bool OnIOThread() const {
    for (const auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }

  bool Stopping() const { return stopping.load(); }

  static void CloseConn(const std::shared_ptr<Conn>& c) {
    asio::post(c->socket.get_executor(), [c] {
      error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
    });
  }

  // Stops accepting; closes idle connections (all connections when `all`). A failure to close a
  // listener goes to `errlog`, when given.
  void Stop(bool all, const std::shared_ptr<logger::Logger>& errlog) {
    std::lock_guard lock(mu);
    stopping.store(true);
    for (auto& a : acceptors) {
      asio::post(a->get_executor(), [a, log = errlog] {
        error_code ec;
        a->close(ec);
        if (ec && log) {
          log->Error(errors::Plain(ErrText(ec)), "error closing server");
        }
      });
    }
    acceptors.clear();
    for (const auto& c : conns) {
      if (all || c->idle.load()) CloseConn(c);
    }
    cv.notify_all();
  }

  // Listening.
  asio::awaitable<void> Listener(std::string addr, std::function<void(errors::Err)> report);
  asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acc, std::string addr,
                               std::function<void(errors::Err)> report);
  void Admit(tcp::socket sock);

  // One connection.
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<bool> AwaitRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buf,
                                     bool first);
  asio::awaitable<std::pair<error_code, bool>> ReadRequest(const std::shared_ptr<Conn>& c,
                                                           beast::flat_buffer& buf, Parser& parser);
  asio::awaitable<void> AnswerUnread(const std::shared_ptr<Conn>& c, Parser& parser, error_code ec,
                                     bool too_large, const std::string& remote);
  asio::awaitable<bool> Handle(const std::shared_ptr<Conn>& c, ResponseWriter& w,
                               std::shared_ptr<Message> msg);
  asio::awaitable<void> Answer(std::shared_ptr<Conn> c, http::status status, std::string text);
  // Sends what the handler wrote, within the write limit; `head` sends the header alone.
  static asio::awaitable<error_code> Reply(std::shared_ptr<Conn> c, ResponseWriter& w,
                                           unsigned version, bool head, bool keep_alive,
                                           Limit limit);
  // Answers a request whose body is over the limit (the refuse_body hook) and lets the connection
  // close without reading that body as a next request.
  asio::awaitable<void> Refuse(std::shared_ptr<Conn> c, std::shared_ptr<Message> msg,
                               unsigned version, Limit write);
  static asio::awaitable<void> Linger(std::shared_ptr<Conn> c);
  // Logs and counts a connection closed by a time limit or refused over the connection cap.
  void Dropped(const std::string& remote, const std::string& kind);
};

void Transport::Impl::Dropped(const std::string& remote, const std::string& kind) {
  if (log) log->Debug("connection closed", core::Json{{"remote", remote}, {"kind", kind}});
  if (hooks.dropped) hooks.dropped(kind);
}

// Writes a plain-text answer for a request that never reached the handler, then the connection
// is closed.
asio::awaitable<void> Transport::Impl::Answer(std::shared_ptr<Conn> c, http::status status,
                                              std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.set(http::field::date, HttpDate());
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + text;
  res.prepare_payload();
  res.keep_alive(false);
  Arm(c, limits.write);
  co_await http::async_write(c->socket, res, kNoThrow);
  Disarm(c);
}

asio::awaitable<error_code> Transport::Impl::Reply(std::shared_ptr<Conn> c, ResponseWriter& w,
                                                   unsigned version, bool head, bool keep_alive,
                                                   Limit limit) {
  // The body is written from where it lies (a kept image is shared by every answer sending it);
  // `body` holds its owner until the write is over.
  const SharedBytes body = w.TakeBody();
  const std::string_view sent = head || Bodiless(w.Status()) ? std::string_view() : body.bytes;
  if (std::optional<std::string> direct =
          DirectHead(w.Status(), version, w.SentHeader(), keep_alive, body.bytes.size())) {
    // The same bytes Beast would write, without building its field table first.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(*direct),
                                           asio::buffer(sent.data(), sent.size())};
    Arm(c, limit);
    auto [wec, wn] = co_await asio::async_write(c->socket, bufs, kNoThrow);
    Disarm(c);
    co_return wec;
  }
  http::response<http::span_body<const char>> res{static_cast<http::status>(w.Status()), version};
  for (const auto& [name, value] : w.SentHeader().Fields())
    res.insert(name, value);
  if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
  if (!Bodiless(w.Status())) {
    res.body() = {body.bytes.data(), body.bytes.size()};
    res.prepare_payload();
  }
  res.body() = {sent.data(), sent.size()};  // a HEAD answer keeps the length announced
  res.keep_alive(keep_alive);
  Arm(c, limit);
  auto [wec, wn] = co_await http::async_write(c->socket, res, kNoThrow);
  Disarm(c);
  co_return wec;
}

asio::awaitable<void> Transport::Impl::Refuse(std::shared_ptr<Conn> c, std::shared_ptr<Message> msg,
                                              unsigned version, Limit write) {
  ResponseWriter w;
  auto [ctx, cancel] = core::Context::WithCancel(c->ctx);
  try {
    if (hooks.refuse_body) hooks.refuse_body(w, Request(ctx, std::move(msg)));
  } catch (const std::exception& e) {
    if (log)
      log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
    cancel();
    co_return;
  }
  cancel();
  auto wec = co_await Reply(c, w, version, false, false, write);
  if (!wec) co_await Linger(c);
}

// The client may still be sending the body it was refused. Closing the socket with those bytes
// unread would reset the connection, and a reset can discard the answer before the client has
// read it; so sending stops first and what arrives is dropped until the client closes, for a
// bounded time and amount.
asio::awaitable<void> Transport::Impl::Linger(std::shared_ptr<Conn> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  Arm(c, Limit{"linger", kLingerTime});
  char sink[16 * 1024];
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
    dropped += n;
  }
  Disarm(c);
  c->expired = nullptr;  // the answer went out: the end of the linger is no dropped connection
}

// Marks the connection idle and, after a first request, waits for the next one to begin. False
// when the connection is to end instead: the transport is stopping, or the client closed or went
// quiet past the idle limit.
asio::awaitable<bool> Transport::Impl::AwaitRequest(const std::shared_ptr<Conn>& c,
                                                    beast::flat_buffer& buf, bool first) {
  c->idle.store(true);
  if (stopping.load()) co_return false;
  if (!first && buf.size() == 0) {
    // Keep-alive: wait up to the idle limit for the next request to begin, then give its header
    // the header limit. Its first bytes are read into the buffer the header is parsed from: a
    // read tries the socket at once and waits on the registration the socket already has, where
    // a wait for readability would re-register the socket with the reactor every time.
    Arm(c, limits.idle);
    auto [rec, n] = co_await c->socket.async_read_some(buf.prepare(kFirstRead), kNoThrow);
    if (rec) co_return false;
    buf.commit(n);
    Arm(c, limits.header);
  } else if (!first) {
    Arm(c, limits.header);  // a pipelined request has begun already
  }
  co_return true;
}

// Reads one request: its header within the header limit, then its body, if any, within the body
// limit. Returns the read's error and whether the body is over kBodyLimit.
asio::awaitable<std::pair<error_code, bool>> Transport::Impl::ReadRequest(
    const std::shared_ptr<Conn>& c, beast::flat_buffer& buf, Parser& parser) {
  parser.header_limit(kHeaderLimit);
  // The body's size is judged once the header is in (below), not by the header read.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(c->socket, buf, parser, kNoThrow);
  c->idle.store(false);
  // A declared length over the limit is refused before a byte of the body is read (and before
  // "100 Continue" invites it); a chunked body, as soon as its chunks pass the limit.
  bool too_large = false;
  if (!ec && !parser.is_done()) {
    auto declared = parser.content_length();
    too_large = declared && *declared > kBodyLimit;
  }
  if (!ec && !parser.is_done() && !too_large) {
    parser.body_limit(kBodyLimit);
    Arm(c, limits.body);
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(c->socket, cont, kNoThrow);
      if (wec) co_return std::make_pair(wec, false);
    }
    std::tie(ec, n) = co_await http::async_read(c->socket, buf, parser, kNoThrow);
    too_large = ec == http::error::body_limit;
  }
  co_return std::make_pair(ec, too_large);
}

// Answers a request that was not read whole: 413 through the refuse_body hook for a body over the
// limit, 431 for a header block over it, 400 for what cannot be parsed; nothing when the client
// left.
asio::awaitable<void> Transport::Impl::AnswerUnread(const std::shared_ptr<Conn>& c, Parser& parser,
                                                    error_code ec, bool too_large,
                                                    const std::string& remote) {
  if (too_large) {
    auto msg = NewMessage(parser.get(), remote);
    if (!msg) {
      co_await Answer(c, http::status::bad_request, "Bad Request");
    } else {
      co_await Refuse(c, std::move(msg), parser.get().version(), limits.write);
    }
  } else if (ec == http::error::header_limit) {
    co_await Answer(c, http::status::request_header_fields_too_large,
                    "Request Header Fields Too Large");
  } else if (BadRequest(ec)) {
    co_await Answer(c, http::status::bad_request, "Bad Request");
  }
}

// Watches the socket for the client's end of stream while its request is handled, ending the
// request's context when it comes (bytes of a pipelined request end the watch without effect).
void WatchForHangUp(const std::shared_ptr<Conn>& c, core::CancelFunc cancel) {
  c->watching = true;
  c->socket.async_wait(tcp::socket::wait_read, [c, cancel = std::move(cancel)](error_code wec) {
    if (wec == asio::error::operation_aborted) return;
    if (!wec) {
      char b;
      ssize_t r = ::recv(c->socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    }
    cancel();
  });
}

// Runs the handler for one request. A client that goes away ends the request's context. The watch
// for that starts only once the handler has suspended: the connection's loop runs the posted start
// after the handler has given the thread back, and by then a handler that answered at once (most
// do) has returned and needs no watch. False when the handler failed with an exception: the
// connection then ends without an answer.
asio::awaitable<bool> Transport::Impl::Handle(const std::shared_ptr<Conn>& c, ResponseWriter& w,
                                              std::shared_ptr<Message> msg) {
  auto [ctx, cancel] = core::Context::WithCancel(c->ctx);
  const std::uint64_t mine = ++c->requests;
  c->handling = mine;
  asio::post(c->socket.get_executor(), [c, mine, cancel = cancel] {
    if (c->handling == mine) WatchForHangUp(c, cancel);
  });
  bool failed = false;
  try {
    if (hooks.handle) {
      co_await hooks.handle(w, Request(ctx, std::move(msg)));
    } else {
      w.WriteHeader(404);
    }
  } catch (const std::exception& e) {
    failed = true;
    if (log)
      log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
  }
  c->handling = 0;
  if (c->watching) {
    c->watching = false;
    error_code ignored;
    c->socket.cancel(ignored);
  }
  cancel();
  co_return !failed;
}

asio::awaitable<void> Transport::Impl::Session(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  std::string remote;
  {
    error_code ec;
    auto ep = c->socket.remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  // The first request's header must be complete within the header limit from the accept.
  Arm(c, limits.header);
  for (bool first = true;; first = false) {
    if (!co_await AwaitRequest(c, buf, first)) break;
    Parser parser;
    auto [ec, too_large] = co_await ReadRequest(c, buf, parser);
    Disarm(c);
    if (c->expired) break;
    if (ec || too_large) {
      co_await AnswerUnread(c, parser, ec, too_large, remote);
      break;
    }
    http::request<http::string_body> req = parser.release();
    auto msg = NewMessage(req, remote);
    if (!msg) {
      co_await Answer(c, http::status::bad_request, "Bad Request");
      break;
    }
    // Moved, not copied: from here on the message holds the one copy of the body.
    if (!req.body().empty()) msg->body = std::make_shared<const std::string>(std::move(req.body()));
    ResponseWriter w;
    if (!co_await Handle(c, w, std::move(msg))) break;
    const bool keep_alive = req.keep_alive() && !Stopping();
    auto wec = co_await Reply(c, w, req.version(), req.method() == http::verb::head, keep_alive,
                              limits.write);
    if (wec || !keep_alive) break;
  }
  StopTimer(c);
  if (c->expired) Dropped(remote, std::string(c->expired) + "_timeout");
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
  c->cancel();
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

asio::awaitable<void> Transport::Impl::Listener(std::string addr,
                                                std::function<void(errors::Err)> report) {
  std::string why;
  std::optional<ListenAddr> la = ParseListenAddr(addr, why);
  if (!la) {
    report(ListenFailure(addr, why));
    co_return;
  }
  std::optional<tcp::endpoint> ep = co_await Resolve(addr, *la, report);
  if (!ep) co_return;
  auto acc = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  error_code ec = OpenAcceptor(*acc, *ep);
  if (ec == asio::error::address_family_not_supported && la->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    error_code ignored;
    acc->close(ignored);
    ec = OpenAcceptor(*acc, tcp::endpoint(tcp::v4(), la->port));
  }
  if (ec) {
    const char* step = acc->is_open() ? "bind" : "socket";
    report(ListenFailure(addr, std::string(step) + ": " + ErrText(ec),
                         ec == asio::error::address_in_use));
    co_return;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) {
      error_code ignored;
      acc->close(ignored);
      report(nullptr);
      co_return;
    }
    acceptors.push_back(acc);
  }
  co_await Accept(std::move(acc), std::move(addr), std::move(report));
}

// Accepts connections until the listener is closed or fails for good.
asio::awaitable<void> Transport::Impl::Accept(std::shared_ptr<tcp::acceptor> acc, std::string addr,
                                              std::function<void(errors::Err)> report) {
  error_code ec;
  // While it listens, the target rule refuses captures of this port on this machine (the port
  // the kernel chose for a configured port 0 included): such a capture would wait for itself.
  const target::ServicePort own_port(acc->local_endpoint(ec).port());
  if (log) log->Printf("glimpsor server listening on {}", EndpointText(acc->local_endpoint(ec)));
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [aec, sock] = co_await acc->async_accept(NextLoop(), kNoThrow);
    if (!aec) {
      backoff = std::chrono::milliseconds(0);
      Admit(std::move(sock));
      continue;
    }
    if (Stopping() || aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) {
      report(nullptr);  // the transport was closed
      co_return;
    }
    if (!TemporaryAcceptError(aec)) {
      report(errors::Share(errors::Wrap(errors::Plain("accept tcp " + addr + ": " + ErrText(aec)),
                                        errors::ErrServer, "server error")));
      co_return;
    }
    // Temporary: try again after a growing pause, as long as the listener stays open.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    asio::steady_timer t(acc->get_executor(), backoff);
    co_await t.async_wait(kNoThrow);
  }
}

// Starts a session for an accepted connection, or closes it at once: while stopping, and over the
// connection cap (the connection is taken off the backlog and closed, so the descriptor is freed
// and the listener keeps accepting).
void Transport::Impl::Admit(tcp::socket sock) {
  auto c = std::make_shared<Conn>(std::move(sock), base, tick);
  bool over = false;
  {
    std::lock_guard lock(mu);
    if (stopping) {
      error_code ignored;
      c->socket.close(ignored);
      return;
    }
    over = max_conns > 0 && conns.size() >= static_cast<std::size_t>(max_conns);
    if (!over) conns.insert(c);
  }
  if (over) {
    error_code ignored;
    auto ep = c->socket.remote_endpoint(ignored);
    c->socket.close(ignored);
    Dropped(ignored ? std::string() : EndpointText(ep), "max_connections");
    return;
  }
  asio::co_spawn(c->socket.get_executor(), Session(c), asio::detached);
}

Transport::Transport(const config::Settings& settings, std::shared_ptr<logger::Logger> log)
    : impl_(std::make_unique<Impl>(settings, std::move(log))) {}

Transport::~Transport() {
  impl_->Stop(true, nullptr);
  impl_->cancel_base();
  impl_->work.clear();
  for (auto& loop : impl_->loops)
    loop->stop();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

errors::Status Transport::Serve(Hooks hooks) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->served) return {};
    impl_->served = true;
    impl_->hooks = std::move(hooks);
  }
  std::vector<std::string> addrs = SplitAddresses(impl_->addresses);
  auto errs = std::make_shared<core::Chan<errors::Err>>(addrs.size());
  auto left = std::make_shared<std::atomic<std::size_t>>(addrs.size());
  auto report = [errs, left](errors::Err e) {
    errs->TrySend(std::move(e));
    if (left->fetch_sub(1) == 1) errs->Close();  // the last listener has finished
  };
  impl_->StartThreads();
  for (const auto& a : addrs)
    asio::co_spawn(impl_->NextLoop(), impl_->Listener(a, report), asio::detached);

  for (;;) {
    core::ChanStatus st;
    std::optional<errors::Err> item = errs->Recv(core::Context::Background(), &st);
    if (!item) return {};
    if (*item == nullptr) continue;
    if (impl_->log) impl_->log->Error(*item, "server error");
    return *item;
  }
}

void Transport::StopAccepting() {
  impl_->Stop(false, impl_->log);
}

bool Transport::Drain(const core::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  if (!impl_->OnIOThread())
    impl_->cv.wait(lock, [&] { return impl_->conns.empty() || ctx.Done(); });
  const bool drained = impl_->conns.empty();
  lock.unlock();
  ctx.Unregister(reg);
  return drained;
}

void Transport::Close() {
  impl_->Stop(true, impl_->log);
  impl_->cancel_base();
}

}  // namespace glimpsor::server
