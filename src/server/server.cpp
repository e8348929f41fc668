// Server construction, accessors and the transport: listeners, HTTP/1.1 connections and the
// stop paths (Close, Shutdown). This is the one translation unit that uses Boost.Beast.
#include "src/server/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "src/config/config.hpp"
#include "src/pool/pool.hpp"
#include "src/server/capture_load.hpp"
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
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

// Closes the pool and gives its workers a bounded time to stop: each ends its own browser and
// removes the browser's profile directory, which would be left behind if the process ended first.
// Requests were ended before, so a job in progress stops at its next browser operation.
void ClosePool(const std::shared_ptr<pool::Pool>& p) {
  if (!p) return;
  p->Close();
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kWorkerStopWait);
  p->Wait(ctx);
  cancel();
}

}  // namespace

// One accepted connection. Its socket lives on its own strand; everything that touches the socket
// from outside the connection's coroutine is posted there.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  bool idle = false;  // waiting for the next request (guarded by Impl::mu)

  // The one time limit running on the connection; touched only on the connection's strand.
  asio::steady_timer timer;
  std::uint64_t armed = 0;        // bumped by every Arm and Disarm: a stale expiry is ignored
  const char* expired = nullptr;  // the limit that closed the connection, if one did
};

// Which phase a time limit guards; the name is the metric kind "<name>_timeout" and the log data.
struct Limit {
  const char* name;
  std::chrono::nanoseconds d;
};

// Starts (or restarts) the connection's time limit: when it passes before the next Arm or Disarm,
// the socket is closed, which ends the pending read or write. A limit of zero or less is none.
void Arm(const std::shared_ptr<Conn>& c, Limit l) {
  std::uint64_t mine = ++c->armed;
  if (l.d <= std::chrono::nanoseconds::zero()) {
    c->timer.cancel();
    return;
  }
  c->timer.expires_after(l.d);
  c->timer.async_wait([c, mine, name = l.name](error_code ec) {
    if (ec || c->armed != mine) return;
    c->expired = name;
    error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  });
}

void Disarm(const std::shared_ptr<Conn>& c) {
  ++c->armed;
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
};

struct Server::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool served = false;
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<Conn>> conns;
  std::shared_ptr<pool::Pool> pool;

  // Parent of every request's context; ended by Close and at the end of Shutdown.
  core::Context base;
  core::CancelFunc cancel_base;

  const Limits limits;
  const std::int64_t max_conns;

  explicit Impl(const config::Settings& settings)
      : limits(settings), max_conns(settings.server_max_connections) {
    std::tie(base, cancel_base) = core::Context::WithCancel(core::Context::Background());
  }

  void StartThreads() {
    std::lock_guard lock(mu);  // OnIOThread reads the list under the same lock
    work.emplace(ioc.get_executor());
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] { ioc.run(); });
  }

  // Callers hold `mu`.
  bool OnIOThread() const {
    for (const auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }

  static void CloseConn(const std::shared_ptr<Conn>& c) {
    asio::post(c->socket.get_executor(), [c] {
      error_code ec;
      c->socket.shutdown(tcp::socket::shutdown_both, ec);
      c->socket.close(ec);
    });
  }

  // Stops accepting; closes idle connections (all connections when `all`). Returns the pool to
  // close, if Serve had created one.
  std::shared_ptr<pool::Pool> Stop(bool all, const std::shared_ptr<logger::Logger>& log) {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& a : acceptors) {
      asio::post(a->get_executor(), [a, log] {
        error_code ec;
        a->close(ec);
        if (ec && log) {
          log->Error(errors::Plain(ErrText(ec)), "error closing server");
        }
      });
    }
    acceptors.clear();
    for (const auto& c : conns) {
      if (all || c->idle) CloseConn(c);
    }
    cv.notify_all();
    // The pool stays owned here: dropping it would wait for its workers.
    return pool;
  }

  void CloseAllConns() {
    std::lock_guard lock(mu);
    for (const auto& c : conns)
      CloseConn(c);
  }

  asio::awaitable<void> Listener(Server* s, std::string addr,
                                 std::function<void(errors::Err)> report);
  asio::awaitable<void> Session(Server* s, std::shared_ptr<Conn> c);
  asio::awaitable<void> Answer(std::shared_ptr<Conn> c, http::status status, std::string text);
  // Sends what the handler wrote, within the write limit; `head` sends the header alone.
  static asio::awaitable<error_code> Reply(std::shared_ptr<Conn> c, ResponseWriter& w,
                                           unsigned version, bool head, bool keep_alive,
                                           Limit limit);
  // Answers a request whose body is over the limit (Server::RefuseBody) and lets the connection
  // close without reading that body as a next request.
  asio::awaitable<void> Refuse(Server* s, std::shared_ptr<Conn> c, std::shared_ptr<Message> msg,
                               unsigned version, Limit write);
  static asio::awaitable<void> Linger(std::shared_ptr<Conn> c);
  // Logs and counts a connection closed by a time limit or refused over the connection cap.
  static void Dropped(Server* s, const std::string& remote, const std::string& kind);
};

void Server::Impl::Dropped(Server* s, const std::string& remote, const std::string& kind) {
  if (auto log = s->Log()) {
    log->Debug("connection closed", core::Json{{"remote", remote}, {"kind", kind}});
  }
  if (auto tel = s->Tel()) {
    if (auto rec = tel->Stats()) rec->Increment(tel->Metric("connections_closed", kind, "server"));
  }
}

// Writes a plain-text answer for a request that never reached the handler, then the connection
// is closed.
asio::awaitable<void> Server::Impl::Answer(std::shared_ptr<Conn> c, http::status status,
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

asio::awaitable<error_code> Server::Impl::Reply(std::shared_ptr<Conn> c, ResponseWriter& w,
                                                unsigned version, bool head, bool keep_alive,
                                                Limit limit) {
  http::response<http::string_body> res{static_cast<http::status>(w.Status()), version};
  for (const auto& [name, value] : w.SentHeader().Fields())
    res.insert(name, value);
  if (!res.count(http::field::date)) res.set(http::field::date, HttpDate());
  res.body() = w.TakeBody();
  res.prepare_payload();
  if (head) res.body().clear();  // the length stays announced
  res.keep_alive(keep_alive);
  Arm(c, limit);
  auto [wec, wn] = co_await http::async_write(c->socket, res, kNoThrow);
  Disarm(c);
  co_return wec;
}

asio::awaitable<void> Server::Impl::Refuse(Server* s, std::shared_ptr<Conn> c,
                                           std::shared_ptr<Message> msg, unsigned version,
                                           Limit write) {
  ResponseWriter w;
  auto [ctx, cancel] = core::Context::WithCancel(base);
  try {
    s->RefuseBody(w, Request(ctx, std::move(msg)));
  } catch (const std::exception& e) {
    if (auto log = s->Log()) {
      log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
    }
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
asio::awaitable<void> Server::Impl::Linger(std::shared_ptr<Conn> c) {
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

asio::awaitable<void> Server::Impl::Session(Server* s, std::shared_ptr<Conn> c) {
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
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      c->idle = true;
    }
    if (!first && buf.size() == 0) {
      // Keep-alive: wait up to the idle limit for the next request to begin, then give its
      // header the header limit.
      Arm(c, limits.idle);
      auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (wec) break;
      Arm(c, limits.header);
    } else if (!first) {
      Arm(c, limits.header);  // a pipelined request has begun already
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's size is judged once the header is in (below), not by the header read.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(c->socket, buf, parser, kNoThrow);
    {
      std::lock_guard lock(mu);
      c->idle = false;
    }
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
        if (wec) break;
      }
      std::tie(ec, n) = co_await http::async_read(c->socket, buf, parser, kNoThrow);
      too_large = ec == http::error::body_limit;
    }
    Disarm(c);
    if (c->expired) break;
    if (too_large) {
      auto msg = NewMessage(parser.get(), remote);
      if (!msg) {
        co_await Answer(c, http::status::bad_request, "Bad Request");
      } else {
        co_await Refuse(s, c, std::move(msg), parser.get().version(), limits.write);
      }
      break;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await Answer(c, http::status::request_header_fields_too_large,
                        "Request Header Fields Too Large");
      } else if (ec.category() == error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await Answer(c, http::status::bad_request, "Bad Request");
      }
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

    Handler h;
    {
      std::shared_lock lock(s->mu_);
      h = s->handler_;
    }
    ResponseWriter w;
    auto [ctx, cancel] = core::Context::WithCancel(base);
    // A client that goes away ends the request's context: watch the socket for end of stream
    // while the handler runs. Bytes of a pipelined request end the watch without effect.
    c->socket.async_wait(tcp::socket::wait_read, [c, cancel = cancel](error_code wec) {
      if (wec == asio::error::operation_aborted) return;
      if (!wec) {
        char b;
        ssize_t r = ::recv(c->socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
      }
      cancel();
    });
    bool failed = false;
    try {
      if (h) {
        co_await h(w, Request(ctx, msg));
      } else {
        w.WriteHeader(404);
      }
    } catch (const std::exception& e) {
      failed = true;
      if (auto log = s->Log()) {
        log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
      }
    }
    {
      error_code ignored;
      c->socket.cancel(ignored);
    }
    cancel();
    if (failed) break;

    bool keep_alive = req.keep_alive();
    {
      std::lock_guard lock(mu);
      if (stopping) keep_alive = false;
    }
    auto wec = co_await Reply(c, w, req.version(), req.method() == http::verb::head, keep_alive,
                              limits.write);
    if (wec || !keep_alive) break;
  }
  Disarm(c);
  if (c->expired) Dropped(s, remote, std::string(c->expired) + "_timeout");
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

asio::awaitable<void> Server::Impl::Listener(Server* s, std::string addr,
                                             std::function<void(errors::Err)> report) {
  auto fail = [&](const std::string& cause, bool in_use = false) {
    std::string text = "listen tcp " + addr + ": " + cause;
    errors::Err inner = in_use ? std::make_shared<const errors::AddressInUseError>(std::move(text))
                               : errors::Plain(std::move(text));
    report(errors::Share(errors::Wrap(inner, errors::ErrServer,
                                      "glimpsor server unable to start listening on " + addr)));
  };
  std::string why;
  std::optional<ListenAddr> la = ParseListenAddr(addr, why);
  if (!la) {
    fail(why);
    co_return;
  }
  auto exec = co_await asio::this_coro::executor;
  tcp::endpoint ep;
  error_code ec;
  if (la->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), la->port);
  } else if (auto ip = asio::ip::make_address(la->host, ec); !ec) {
    ep = tcp::endpoint(ip, la->port);
  } else {
    tcp::resolver resolver(exec);
    auto [rec, results] = co_await resolver.async_resolve(la->host, std::to_string(la->port),
                                                          tcp::resolver::numeric_service, kNoThrow);
    if (rec || results.empty()) {
      fail("lookup " + la->host + ": no such host");
      co_return;
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  auto acc = std::make_shared<tcp::acceptor>(exec);
  auto open = [&](const tcp::endpoint& e) -> error_code {
    error_code oec;
    acc->open(e.protocol(), oec);
    if (oec) return oec;
    if (e.address().is_v6() && e.address().is_unspecified())
      acc->set_option(asio::ip::v6_only(false), oec);
    acc->set_option(tcp::acceptor::reuse_address(true), oec);
    acc->bind(e, oec);
    if (oec) return oec;
    acc->listen(asio::socket_base::max_listen_connections, oec);
    return oec;
  };
  const char* step = "bind";
  ec = open(ep);
  if (ec == asio::error::address_family_not_supported && la->host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    error_code ignored;
    acc->close(ignored);
    ep = tcp::endpoint(tcp::v4(), la->port);
    ec = open(ep);
  }
  if (ec) {
    if (!acc->is_open()) step = "socket";
    fail(std::string(step) + ": " + ErrText(ec), ec == asio::error::address_in_use);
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
  // While it listens, the target rule refuses captures of this port on this machine (the port
  // the kernel chose for a configured port 0 included): such a capture would wait for itself.
  const target::ServicePort own_port(acc->local_endpoint(ec).port());
  if (auto log = s->Log())
    log->Printf("glimpsor server listening on {}", EndpointText(acc->local_endpoint(ec)));
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [aec, sock] = co_await acc->async_accept(asio::make_strand(ioc), kNoThrow);
    if (aec) {
      bool stopped;
      {
        std::lock_guard lock(mu);
        stopped = stopping;
      }
      if (stopped || aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) {
        report(nullptr);  // the server was closed
        co_return;
      }
      if (aec == asio::error::connection_aborted || aec == asio::error::no_descriptors ||
          aec == asio::error::no_buffer_space || aec == asio::error::no_memory ||
          aec.value() == ENFILE) {
        // Temporary: try again after a growing pause, as long as the listener stays open.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer t(exec, backoff);
        co_await t.async_wait(kNoThrow);
        continue;
      }
      report(errors::Share(errors::Wrap(errors::Plain("accept tcp " + addr + ": " + ErrText(aec)),
                                        errors::ErrServer, "server error")));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    auto c = std::make_shared<Conn>(std::move(sock));
    bool over = false;
    {
      std::lock_guard lock(mu);
      if (stopping) {
        error_code ignored;
        c->socket.close(ignored);
        continue;
      }
      over = max_conns > 0 && conns.size() >= static_cast<std::size_t>(max_conns);
      if (!over) conns.insert(c);
    }
    if (over) {
      // Over the cap: the connection is taken off the backlog and closed at once, so the
      // descriptor is freed and the listener keeps accepting.
      error_code ignored;
      auto ep = c->socket.remote_endpoint(ignored);
      c->socket.close(ignored);
      Dropped(s, ignored ? std::string() : EndpointText(ep), "max_connections");
      continue;
    }
    asio::co_spawn(c->socket.get_executor(), Session(s, c), asio::detached);
  }
}

void Server::RefuseBody(ResponseWriter& w, const Request& r) {
  RespondError(errors::Share(errors::New(errors::ErrPayloadTooLarge,
                                         "request body too large: the limit is " +
                                             std::to_string(kBodyLimit) + " bytes")),
               w, r);
}

Server::Server(config::Settings settings, std::shared_ptr<logger::Logger> log)
    : settings_(std::move(settings)),
      addr_(settings_.server_address),
      log_(std::move(log)),
      impl_(std::make_unique<Impl>(settings_)) {}

Server::~Server() {
  impl_->Stop(true, nullptr);
  impl_->cancel_base();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::pair<std::shared_ptr<Server>, errors::Err> Server::New(
    config::Settings settings, const std::shared_ptr<logger::Logger>& log,
    const Assembler& assemble) {
  if (!log) return {nullptr, errors::Share(errors::New(errors::ErrLog, "invalid logger"))};
  std::shared_ptr<Server> s(new Server(std::move(settings), log));
  if (assemble) {
    auto [parts, err] = assemble(s->settings_, log);
    if (err) return {nullptr, err};
    s->rillc_ = std::move(parts.rillc);
    s->tel_ = std::move(parts.tel);
  }
  return {s, nullptr};
}

std::string Server::Addr() {
  std::shared_lock lock(mu_);
  return addr_;
}

std::shared_ptr<logger::Logger> Server::Log() {
  std::shared_lock lock(mu_);
  return log_;
}

std::shared_ptr<stats::Telemetry> Server::Tel() {
  std::shared_lock lock(mu_);
  return tel_;
}

std::shared_ptr<RillClient> Server::Rill() {
  std::shared_lock lock(mu_);
  return rillc_;
}

void Server::SetHandler(Handler h) {
  std::unique_lock lock(mu_);
  handler_ = std::move(h);
}

std::shared_ptr<pool::Pool> Server::Pool() {
  std::lock_guard lock(impl_->mu);
  return impl_->pool;
}

errors::Err Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping || impl_->served) return nullptr;
    impl_->served = true;
  }
  SetHandler([this](ResponseWriter& w, Request r) { return Mux(w, std::move(r)); });
  auto log = Log();
  auto p = pool::New(settings_, log, NewCaptureMetrics(Tel()));
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->stopping) {
      lock.unlock();
      p->Close();
      return nullptr;
    }
    impl_->pool = p;
  }

  std::vector<std::string> addrs;
  std::string all = Addr();
  for (std::size_t from = 0;;) {
    std::size_t comma = all.find(',', from);
    addrs.push_back(all.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  auto errs = std::make_shared<core::Chan<errors::Err>>(addrs.size());
  auto left = std::make_shared<std::atomic<std::size_t>>(addrs.size());
  auto report = [errs, left](errors::Err e) {
    errs->TrySend(std::move(e));
    if (left->fetch_sub(1) == 1) errs->Close();  // the last listener has finished
  };
  impl_->StartThreads();
  for (const auto& a : addrs)
    asio::co_spawn(asio::make_strand(impl_->ioc), impl_->Listener(this, a, report), asio::detached);

  for (;;) {
    core::ChanStatus st;
    std::optional<errors::Err> item = errs->Recv(core::Context::Background(), &st);
    if (!item) return nullptr;
    if (*item == nullptr) continue;
    if (log) log->Error(*item, "server error");
    return *item;
  }
}

void Server::Close() {
  auto log = Log();
  if (log) log->Info("server closing");
  std::shared_ptr<pool::Pool> p = impl_->Stop(true, log);
  impl_->cancel_base();
  ClosePool(p);
  std::shared_ptr<stats::Telemetry> tel;
  {
    std::unique_lock lock(mu_);
    tel = std::move(tel_);
  }
  if (tel) tel->Close();
}

bool Server::Draining() {
  std::lock_guard lock(impl_->mu);
  return impl_->stopping;
}

void Server::Shutdown(const core::Context& ctx) {
  auto log = Log();
  if (log) log->Write(ctx, logger::LvlInfo, nullptr, {}, "server shutting down");
  auto [dctx, cancel] = core::Context::WithTimeout(
      ctx, std::chrono::duration_cast<core::Clock::duration>(settings_.shutdown_timeout));
  std::shared_ptr<pool::Pool> p = impl_->Stop(false, log);
  // Requests in flight finish (their connections then close); idle connections are already
  // being closed. Nothing that requests need is held during the wait.
  bool drained;
  {
    auto reg = dctx.OnDone([this] {
      std::lock_guard lock(impl_->mu);
      impl_->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    if (impl_->OnIOThread()) {
      drained = impl_->conns.empty();
    } else {
      impl_->cv.wait(lock, [&] { return impl_->conns.empty() || dctx.Done(); });
      drained = impl_->conns.empty();
    }
    lock.unlock();
    dctx.Unregister(reg);
  }
  if (!drained) {
    auto err = errors::Context(dctx);
    if (log) {
      log->Write(dctx, logger::LvlError,
                 err ? errors::Share(*err) : errors::Plain("context deadline exceeded"), {},
                 "error during server shutdown");
    }
  }
  // Whatever is still running is stopped now.
  impl_->cancel_base();
  impl_->CloseAllConns();
  ClosePool(p);
  std::shared_ptr<stats::Telemetry> tel;
  {
    std::unique_lock lock(mu_);
    tel = std::move(tel_);
  }
  if (tel) tel->Close();
  cancel();
}

}  // namespace glimpsor::server
