#include "src/target/proxy.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"
#include "src/target/resolver.hpp"

namespace glimpsor::target {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Bytes in flight per direction of a relayed connection.
constexpr std::size_t kRelayBuffer = 16 * 1024;
// A failing accept (descriptors or memory exhausted) is retried after this pause.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomainName = 3;
constexpr std::uint8_t kIPv6 = 4;

// Reply codes.
constexpr std::uint8_t kSucceeded = 0;
constexpr std::uint8_t kGeneralFailure = 1;
constexpr std::uint8_t kNotAllowed = 2;
constexpr std::uint8_t kNetworkUnreachable = 3;
constexpr std::uint8_t kHostUnreachable = 4;
constexpr std::uint8_t kConnectionRefused = 5;
constexpr std::uint8_t kCommandNotSupported = 7;
constexpr std::uint8_t kAddressTypeNotSupported = 8;

// A CONNECT request as the client sent it.
struct Request {
  std::string host;  // an address in text form, or the name as given
  std::uint16_t port = 0;
};

// The host as the rule judges it: letter case folded, IPv6 brackets and one trailing dot removed.
// nullopt for a name no resolver reads as it is judged (empty, or with blanks, control bytes or
// bytes outside ASCII, which the system resolver would read differently or cut at a zero byte).
std::optional<std::string> NormalHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return core::Lower(host);
}

// `t` + `d`, or the end of time when that is beyond it (a limit may be set very long).
Clock::time_point Later(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  return d >= Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
}

std::uint8_t ReplyFor(const error_code& ec) {
  if (ec == asio::error::connection_refused) return kConnectionRefused;
  if (ec == asio::error::network_unreachable) return kNetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
      ec == asio::error::operation_aborted) {
    return kHostUnreachable;
  }
  return kGeneralFailure;
}

asio::awaitable<bool> ReadFull(tcp::socket& s, void* p, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(p, n), kNoThrow);
  co_return !ec && got == n;
}

asio::awaitable<bool> WriteFull(tcp::socket& s, const void* p, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(s, asio::buffer(p, n), kNoThrow);
  co_return !ec && put == n;
}

// Sends a reply; its bound address is `bound` for a success, else the IPv4 any-address.
asio::awaitable<void> Answer(tcp::socket& s, std::uint8_t rep, tcp::endpoint bound = {}) {
  std::uint8_t out[4 + 16 + 2] = {kVersion, rep, 0};
  std::size_t n = 4;
  auto a = bound.address();
  if (a.is_v6()) {
    out[3] = kIPv6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out + n);
    n += b.size();
  } else {
    out[3] = kIPv4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out + n);
    n += b.size();
  }
  out[n++] = static_cast<std::uint8_t>(bound.port() >> 8);
  out[n++] = static_cast<std::uint8_t>(bound.port() & 0xff);
  co_await WriteFull(s, out, n);
}

// Negotiates the method and reads the request. nullopt when the connection is to be closed; the
// reply that explains why, if there is one, has been sent.
asio::awaitable<std::optional<Request>> Handshake(tcp::socket& c) {
  std::uint8_t head[2];
  if (!co_await ReadFull(c, head, sizeof head) || head[0] != kVersion) co_return std::nullopt;
  std::array<std::uint8_t, 255> methods{};
  if (!co_await ReadFull(c, methods.data(), head[1])) co_return std::nullopt;
  const auto offered = methods.begin() + head[1];
  const bool no_auth = std::find(methods.begin(), offered, kNoAuthentication) != offered;
  const std::uint8_t choice[2] = {kVersion, no_auth ? kNoAuthentication : kNoAcceptableMethod};
  if (!co_await WriteFull(c, choice, sizeof choice) || !no_auth) co_return std::nullopt;

  // VER CMD RSV ATYP, the address, the port.
  std::uint8_t req[4];
  if (!co_await ReadFull(c, req, sizeof req) || req[0] != kVersion) co_return std::nullopt;
  Request r;
  switch (req[3]) {
    case kIPv4: {
      asio::ip::address_v4::bytes_type b;
      if (!co_await ReadFull(c, b.data(), b.size())) co_return std::nullopt;
      r.host = asio::ip::address_v4(b).to_string();
      break;
    }
    case kIPv6: {
      asio::ip::address_v6::bytes_type b;
      if (!co_await ReadFull(c, b.data(), b.size())) co_return std::nullopt;
      r.host = asio::ip::address_v6(b).to_string();
      break;
    }
    case kDomainName: {
      std::uint8_t len = 0;
      if (!co_await ReadFull(c, &len, 1)) co_return std::nullopt;
      r.host.assign(len, '\0');
      if (!co_await ReadFull(c, r.host.data(), len)) co_return std::nullopt;
      break;
    }
    default:
      co_await Answer(c, kAddressTypeNotSupported);
      co_return std::nullopt;
  }
  std::uint8_t port[2];
  if (!co_await ReadFull(c, port, sizeof port)) co_return std::nullopt;
  r.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  if (req[1] != kConnect) {
    co_await Answer(c, kCommandNotSupported);
    co_return std::nullopt;
  }
  co_return r;
}

}  // namespace

std::vector<std::string> BrowserSwitches(const Rule& rule, std::uint16_t port) {
  if (!Applies(rule)) return {};
  return {
      "--proxy-server=socks5://127.0.0.1:" + std::to_string(port),
      // Without it the browser connects to loopback addresses directly.
      "--proxy-bypass-list=<-loopback>",
      // WebRTC would otherwise send UDP (which a SOCKS CONNECT cannot carry) to any address.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
}

// One client connection, from its accept until both of its sockets are closed. Touched only on
// the proxy's thread.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s)
      : client(std::move(s)),
        upstream(client.get_executor()),
        timer(client.get_executor()),
        aborted(client.get_executor(), Clock::time_point::max()) {}

  // Ends the connection at once: pending reads, writes, the name lookup and the connect finish
  // with an error.
  void Abort() {
    error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    client.close(ignored);
    upstream.close(ignored);
    timer.cancel();
    ended = true;
    aborted.cancel();
  }

  // Completes once Abort has been called (at once when it already has).
  asio::awaitable<void> Aborted() {
    if (!ended) co_await aborted.async_wait(kNoThrow);
  }

  // Starts (or restarts) the session's one time limit: Abort when it passes first.
  void Arm(std::chrono::steady_clock::duration d, const std::shared_ptr<Session>& self) {
    std::uint64_t mine = ++armed;
    timer.expires_after(d);
    timer.async_wait([self, mine](error_code ec) {
      if (!ec && self->armed == mine) self->Abort();
    });
  }

  void Disarm() {
    ++armed;
    timer.cancel();
  }

  // While relaying: Abort once no byte has passed either way for `idle`, or `half` after the
  // first side ended its stream, whichever comes first. Called again when a side ends its stream.
  void Watch(Clock::duration idle, Clock::duration half) {
    Clock::time_point due = Later(last_active, idle);
    if (half_closed) due = std::min(due, Later(*half_closed, half));
    if (Clock::now() >= due) {
      Abort();
      return;
    }
    std::uint64_t mine = ++armed;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), mine, idle, half](error_code ec) {
      // Bytes that passed since the wait began push the idle limit on: look again.
      if (!ec && self->armed == mine) self->Watch(idle, half);
    });
  }

  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer timer;
  asio::steady_timer aborted;  // never expires: Abort cancels its wait
  bool ended = false;
  std::uint64_t armed = 0;
  Clock::time_point last_active = Clock::now();
  std::optional<Clock::time_point> half_closed;  // when the first side ended its stream
};

struct Proxy::Impl {
  explicit Impl(Options o)
      : options(std::move(o)), acceptor(ioc), backoff(ioc), work(ioc.get_executor()) {
    if (!options.rule) options.rule = [] { return Rule{}; };
  }

  // The endpoints a CONNECT may use: nullopt, with the reply sent, when it may not go anywhere.
  // The name lookup ends by `deadline`, or when the session is aborted.
  asio::awaitable<std::optional<std::vector<tcp::endpoint>>> Route(Session& s, const Request& r,
                                                                   Clock::time_point deadline) {
    auto host = NormalHost(r.host);
    if (!host) {
      co_await Answer(s.client, kHostUnreachable);
      co_return std::nullopt;
    }
    const Rule rule = options.rule();
    const std::optional<bool> decided = Decide(rule, *host, r.port, false);
    std::vector<asio::ip::address> addrs;
    if (decided == false) {
      // Refused by name or literal address: nothing is looked up.
    } else if (auto literal = LiteralAddress(*host)) {
      addrs.push_back(*literal);
    } else {
      auto found = co_await (Resolver::Shared().Resolve(*host, deadline) || s.Aborted());
      auto* lookup = std::get_if<Lookup>(&found);
      if (lookup == nullptr) co_return std::nullopt;  // aborted: nobody to answer
      if (!lookup->Ok()) {
        co_await Answer(s.client, kHostUnreachable);
        co_return std::nullopt;
      }
      addrs = std::move(**lookup);
    }
    // What the name and port leave open is judged by every address: the policy's addresses, and
    // none of this machine's when the port is the service's own.
    if (decided == false || (!decided && !DecideWith(rule, *host, r.port, false, addrs))) {
      if (options.refused) options.refused(r.host, r.port);
      co_await Answer(s.client, kNotAllowed);
      co_return std::nullopt;
    }
    std::vector<tcp::endpoint> eps;
    eps.reserve(addrs.size());
    for (const auto& a : addrs)
      eps.emplace_back(a, r.port);
    co_return eps;
  }

  asio::awaitable<void> Serve(std::shared_ptr<Session> s) {
    s->Arm(options.handshake_limit, s);
    auto req = co_await Handshake(s->client);
    if (!req) co_return;
    // Every CONNECT past the handshake holds a relay slot until its session ends, connecting or
    // relaying: that bounds the upstream sockets (and the descriptors) the browsers can hold.
    if (relays >= options.max_relays) {
      co_await Answer(s->client, kGeneralFailure);
      co_return;
    }
    ++relays;
    const core::AtExit slot{[this] { --relays; }};
    // Lookup and connect share one limit; the connection is only made to judged addresses.
    s->Arm(options.connect_limit, s);
    auto eps = co_await Route(*s, *req, Later(Clock::now(), options.connect_limit));
    if (!eps) co_return;
    auto [ec, ep] = co_await asio::async_connect(s->upstream, *eps, kNoThrow);
    if (ec) {
      co_await Answer(s->client, ReplyFor(ec));
      co_return;
    }
    s->Disarm();
    error_code lec;
    const tcp::endpoint bound = s->upstream.local_endpoint(lec);
    co_await Answer(s->client, kSucceeded, bound);
    s->last_active = Clock::now();
    s->Watch(options.idle_limit, options.half_close_limit);
    co_await (Pump(*s, s->client, s->upstream) && Pump(*s, s->upstream, s->client));
  }

  // Copies `from` to `to` until `from` ends: its end of stream becomes a half-close of `to` (and
  // starts the half-close limit), an error on either side ends the whole connection.
  asio::awaitable<void> Pump(Session& s, tcp::socket& from, tcp::socket& to) {
    std::array<char, kRelayBuffer> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
      if (n > 0) s.last_active = Clock::now();
      if (n > 0 && !co_await WriteFull(to, buf.data(), n)) break;
      if (ec == asio::error::eof) {
        error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        if (!s.half_closed && !s.ended) {
          s.half_closed = Clock::now();
          s.Watch(options.idle_limit, options.half_close_limit);
        }
        co_return;
      }
      if (ec) break;
    }
    s.Abort();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
      if (closed) co_return;
      if (ec) {
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(kNoThrow);
        if (closed) co_return;
        continue;
      }
      auto s = std::make_shared<Session>(std::move(sock));
      sessions.insert(s);
      asio::co_spawn(ioc, Serve(s), [this, s](const std::exception_ptr&) {
        s->Abort();
        sessions.erase(s);
      });
    }
  }

  // On the proxy's thread: stops accepting and ends every session; the thread's loop then ends.
  void Stop() {
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    for (const auto& s : sessions)
      s->Abort();
    work.reset();
  }

  // Destroyed last: every socket, timer and resolver below belongs to it.
  asio::io_context ioc;
  Options options;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::set<std::shared_ptr<Session>> sessions;
  std::size_t relays = 0;  // sessions past the handshake; on the proxy's thread only
  bool closed = false;     // on the proxy's thread only

  std::mutex close_mu;  // Close against Close
  std::thread thread;
};

Proxy::Proxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errors::Result<std::unique_ptr<Proxy>> Proxy::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    return errors::Plain("unable to start the target proxy: " + ec.message());
  }
  asio::co_spawn(impl->ioc, impl->Accept(), asio::detached);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  } catch (const std::system_error& e) {
    return errors::Plain(std::string("unable to start the target proxy: ") + e.what());
  }
  std::unique_ptr<Proxy> p(new Proxy(std::move(impl)));
  p->port_ = local.port();
  return p;
}

Proxy::~Proxy() {
  Close();
}

void Proxy::Close() {
  std::lock_guard lock(impl_->close_mu);
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [raw = impl_.get()] { raw->Stop(); });
  impl_->thread.join();
}

}  // namespace glimpsor::target
