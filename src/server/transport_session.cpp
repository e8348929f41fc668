#include "src/server/internal/transport_session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <optional>
#include <utility>

#include "src/server/internal/transport_head.hpp"
#include "src/server/internal/transport_listen.hpp"

namespace glimpsor::server::transport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The largest request header block read.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using Parser = http::request_parser<http::string_body>;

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

// A parse failure the client is told about with 400 (an end of stream, complete or in the middle
// of a message, is the client leaving, not a bad request).
bool BadRequest(const error_code& ec) {
  return ec.category() == error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Writes a plain-text answer for a request that never reached the handler, then the connection
// is closed.
asio::awaitable<void> Answer(const Sessions& s, std::shared_ptr<Conn> c, http::status status,
                             std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.set(http::field::date, HttpDate());
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + text;
  res.prepare_payload();
  res.keep_alive(false);
  Arm(c, s.limits.write);
  co_await http::async_write(c->socket, res, kNoThrow);
  Disarm(c);
}

// Sends what the handler wrote, within the write limit; `head` sends the header alone.
asio::awaitable<error_code> Reply(std::shared_ptr<Conn> c, ResponseWriter& w, unsigned version,
                                  bool head, bool keep_alive, Limit limit) {
  // The body is written from where it lies (a kept image is shared by every answer sending it);
  // `body` holds its owner until the write is over.
  const SharedBytes body = w.TakeBody();
  const std::string_view sent = head || Bodiless(w.Status()) ? std::string_view() : body.bytes;
  if (std::optional<std::string> direct =
          DirectHead(w.Status(), version, w.SentHeader(), keep_alive, body.bytes.size())) {
    // The same bytes Beast would write, without building its field table first: saves 9 % CPU
    // per request against Beast's serializer (GET /health, the median of 11 runs of each build),
    // measured with bench/server/health_wrk.sh.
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

// The client may still be sending the body it was refused. Closing the socket with those bytes
// unread would reset the connection, and a reset can discard the answer before the client has
// read it; so sending stops first and what arrives is dropped until the client closes, for a
// bounded time and amount.
asio::awaitable<void> Linger(std::shared_ptr<Conn> c) {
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

// Answers a request whose body is over the limit (the refuse_body hook) and lets the connection
// close without reading that body as a next request.
asio::awaitable<void> Refuse(const Sessions& s, std::shared_ptr<Conn> c,
                             std::shared_ptr<Message> msg, unsigned version, Limit write) {
  ResponseWriter w;
  auto [ctx, cancel] = core::Context::WithCancel(c->ctx);
  try {
    if (s.hooks->refuse_body) s.hooks->refuse_body(w, Request(ctx, std::move(msg)));
  } catch (const std::exception& e) {
    if (s.log)
      s.log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
    cancel();
    co_return;
  }
  cancel();
  auto wec = co_await Reply(c, w, version, false, false, write);
  if (!wec) co_await Linger(c);
}

// Marks the connection idle and, after a first request, waits for the next one to begin. False
// when the connection is to end instead: the transport is stopping, or the client closed or went
// quiet past the idle limit.
asio::awaitable<bool> AwaitRequest(const Sessions& s, const std::shared_ptr<Conn>& c,
                                   beast::flat_buffer& buf, bool first) {
  c->idle.store(true);
  if (s.stopping->load()) co_return false;
  if (!first && buf.size() == 0) {
    // Keep-alive: wait up to the idle limit for the next request to begin, then give its header
    // the header limit. Its first bytes are read into the buffer the header is parsed from: a
    // read tries the socket at once and waits on the registration the socket already has, where
    // a wait for readability would re-register the socket with the reactor every time.
    Arm(c, s.limits.idle);
    auto [rec, n] = co_await c->socket.async_read_some(buf.prepare(kFirstRead), kNoThrow);
    if (rec) co_return false;
    buf.commit(n);
    Arm(c, s.limits.header);
  } else if (!first) {
    Arm(c, s.limits.header);  // a pipelined request has begun already
  }
  co_return true;
}

// The body limit of the request whose header `h` is: the hook's for its method and path.
std::size_t BodyLimitOf(const Sessions& s, const http::request_header<>& h) {
  std::string path, query;
  if (!s.hooks->body_limit || !SplitTarget(h.target(), path, query)) return kBodyLimit;
  return s.hooks->body_limit(std::string(h.method_string()), path);
}

// Reads one request: its header within the header limit, then its body, if any, within the body
// limit. Returns the read's error and whether the body is over the limit of its route.
asio::awaitable<std::pair<error_code, bool>> ReadRequest(const Sessions& s,
                                                         const std::shared_ptr<Conn>& c,
                                                         beast::flat_buffer& buf, Parser& parser) {
  parser.header_limit(kHeaderLimit);
  // The body's size is judged once the header is in (below), not by the header read.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(c->socket, buf, parser, kNoThrow);
  c->idle.store(false);
  // A declared length over the limit is refused before a byte of the body is read (and before
  // "100 Continue" invites it); a chunked body, as soon as its chunks pass the limit.
  bool too_large = false;
  std::size_t limit = kBodyLimit;
  if (!ec && !parser.is_done()) {
    limit = BodyLimitOf(s, parser.get());
    auto declared = parser.content_length();
    too_large = declared && *declared > limit;
  }
  if (!ec && !parser.is_done() && !too_large) {
    parser.body_limit(limit);
    Arm(c, s.limits.body);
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
asio::awaitable<void> AnswerUnread(const Sessions& s, const std::shared_ptr<Conn>& c,
                                   Parser& parser, error_code ec, bool too_large,
                                   const std::string& remote) {
  if (too_large) {
    auto msg = NewMessage(parser.get(), remote);
    if (!msg) {
      co_await Answer(s, c, http::status::bad_request, "Bad Request");
    } else {
      co_await Refuse(s, c, std::move(msg), parser.get().version(), s.limits.write);
    }
  } else if (ec == http::error::header_limit) {
    co_await Answer(s, c, http::status::request_header_fields_too_large,
                    "Request Header Fields Too Large");
  } else if (BadRequest(ec)) {
    co_await Answer(s, c, http::status::bad_request, "Bad Request");
  }
}

// Runs the handler for one request. A client that goes away ends the request's context. The watch
// for that starts only once the handler has suspended: the connection's loop runs the posted start
// after the handler has given the thread back, and by then a handler that answered at once (most
// do) has returned and needs no watch. False when the handler failed with an exception: the
// connection then ends without an answer.
asio::awaitable<bool> Handle(const Sessions& s, const std::shared_ptr<Conn>& c, ResponseWriter& w,
                             std::shared_ptr<Message> msg) {
  auto [ctx, cancel] = core::Context::WithCancel(c->ctx);
  const std::uint64_t mine = ++c->requests;
  c->handling = mine;
  asio::post(c->socket.get_executor(), [c, mine, cancel = cancel] {
    if (c->handling == mine) WatchForHangUp(c, cancel);
  });
  bool failed = false;
  try {
    if (s.hooks->handle) {
      co_await s.hooks->handle(w, Request(ctx, std::move(msg)));
    } else {
      w.WriteHeader(404);
    }
  } catch (const std::exception& e) {
    failed = true;
    if (s.log)
      s.log->Write(ctx, logger::LvlError, errors::Plain(e.what()), {}, "request handler failed");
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

}  // namespace

void Dropped(const Sessions& s, const std::string& remote, const std::string& kind) {
  if (s.log) s.log->Debug("connection closed", core::Json{{"remote", remote}, {"kind", kind}});
  if (s.hooks->dropped) s.hooks->dropped(kind);
}

asio::awaitable<void> Session(std::shared_ptr<Conn> c, const Sessions& s) {
  beast::flat_buffer buf;
  std::string remote;
  {
    error_code ec;
    auto ep = c->socket.remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  // The first request's header must be complete within the header limit from the accept.
  Arm(c, s.limits.header);
  for (bool first = true;; first = false) {
    if (!co_await AwaitRequest(s, c, buf, first)) break;
    Parser parser;
    auto [ec, too_large] = co_await ReadRequest(s, c, buf, parser);
    Disarm(c);
    if (c->expired) break;
    if (ec || too_large) {
      co_await AnswerUnread(s, c, parser, ec, too_large, remote);
      break;
    }
    http::request<http::string_body> req = parser.release();
    auto msg = NewMessage(req, remote);
    if (!msg) {
      co_await Answer(s, c, http::status::bad_request, "Bad Request");
      break;
    }
    // Moved, not copied: from here on the message holds the one copy of the body.
    if (!req.body().empty()) msg->body = std::make_shared<const std::string>(std::move(req.body()));
    ResponseWriter w;
    if (!co_await Handle(s, c, w, std::move(msg))) break;
    const bool keep_alive = req.keep_alive() && !s.stopping->load();
    auto wec = co_await Reply(c, w, req.version(), req.method() == http::verb::head, keep_alive,
                              s.limits.write);
    if (wec || !keep_alive) break;
  }
  StopTimer(c);
  if (c->expired) Dropped(s, remote, std::string(c->expired) + "_timeout");
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
  c->cancel();
  s.ended(c);
}

}  // namespace glimpsor::server::transport
