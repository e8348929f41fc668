#include "src/browser/internal/devtools.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace glimpsor::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

std::string ContextReason(const core::Context& ctx) {
  switch (ctx.End()) {
    case core::End::Canceled:
      return "context canceled";
    case core::End::DeadlineExceeded:
      return "context deadline exceeded";
    case core::End::Other:
      return "context terminated";
    case core::End::None:
      break;
  }
  return "context not ended";
}

namespace {

// A value handed from one thread to a waiting one. The first Set wins.
template <class T>
class Slot {
 public:
  void Set(T v) {
    std::lock_guard lock(mu_);
    if (v_) return;
    v_.emplace(std::move(v));
    cv_.notify_all();
  }

  // The value, or nullopt when the context ends (or `until` passes) first.
  std::optional<T> Wait(const core::Context& ctx,
                        std::optional<core::Clock::time_point> until = std::nullopt) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return v_.has_value() || ctx.Done(); };
      if (until) {
        cv_.wait_until(lock, *until, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (v_) out = std::move(v_);
    }
    ctx.Unregister(reg);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

// The largest DevTools message kept: a screenshot piece fits well within it; a page cannot make the
// driver buffer more (a larger message fails the command it answers, see ReadLoop).
constexpr std::size_t kMaxMessage = 64u << 20;
// How much is read at a time, and the largest read buffer kept between messages.
constexpr std::size_t kReadChunk = 1u << 20;
constexpr std::size_t kKeptBuffer = 4u << 20;
constexpr std::size_t kMaxFailedSessions = 4096;

// The id an answer names, when it is one this connection could have sent: ids count up from 1,
// so a negative, fractional or out-of-range number, or a non-number, names no command.
std::optional<std::int64_t> CommandId(const json& id) {
  if (id.is_number_unsigned()) {
    auto v = id.get<std::uint64_t>();
    if (v >= 1 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (id.is_number_integer() && id.get<std::int64_t>() >= 1) return id.get<std::int64_t>();
  return std::nullopt;
}

// The text of an answer's "error" member: its message and data when they are text, else the
// member as JSON.
std::string ErrorText(const json& e) {
  if (!e.is_object()) return e.dump(-1, ' ', false, json::error_handler_t::replace);
  auto m = e.find("message");
  std::string text = m != e.end() && m->is_string() ? m->get<std::string>() : "unknown error";
  if (auto d = e.find("data"); d != e.end() && d->is_string()) {
    text += " (" + d->get<std::string>() + ")";
  }
  return text;
}

// What the caller of `method` gets for the answer `msg`: the "result" object (an empty one when
// the answer has none), or a protocol error for an "error" member or a result of another type.
Result<json> AnswerResult(const std::string& method, json& msg) {
  if (auto e = msg.find("error"); e != msg.end()) {
    return ProtocolFailure(method + ": " + ErrorText(*e));
  }
  auto r = msg.find("result");
  if (r == msg.end()) return json::object();
  if (!r->is_object()) {
    return ProtocolFailure(method + ": malformed answer (the result is not an object)");
  }
  return std::move(*r);
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The live entries of `list` (under the connection's lock) that want events of `method` on
// `session`; entries whose owner is gone are dropped.
template <class State>
std::vector<std::shared_ptr<State>> Wanting(std::vector<std::weak_ptr<State>>& list,
                                            const std::string& session, const std::string& method) {
  std::vector<std::shared_ptr<State>> out;
  for (auto it = list.begin(); it != list.end();) {
    auto s = it->lock();
    if (!s) {
      it = list.erase(it);
      continue;
    }
    if (s->Wants(session, method)) out.push_back(std::move(s));
    ++it;
  }
  return out;
}

}  // namespace

struct Subscription::State {
  std::string session;
  std::vector<std::string> methods;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  std::optional<std::string> failure;

  bool Wants(const std::string& s, const std::string& m) const {
    if (s != session) return false;
    for (const auto& x : methods) {
      if (x == m) return true;
    }
    return false;
  }
  void Push(Event e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void Fail(const std::string& reason) {
    std::lock_guard lock(mu);
    if (!failure) failure = reason;
    cv.notify_all();
  }
};

Subscription::~Subscription() = default;

struct Tap::State {
  std::string session;
  std::vector<std::string> methods;
  std::mutex mu;  // held while the callback runs, so that the destructor waits for a call
  bool live = true;
  Callback callback;

  bool Wants(const std::string& s, const std::string& m) const {
    return s == session && std::find(methods.begin(), methods.end(), m) != methods.end();
  }
  void Call(const std::string& method, const json& params) {
    std::lock_guard lock(mu);
    if (live) callback(method, params);
  }
};

Tap::~Tap() {
  std::lock_guard lock(state_->mu);
  state_->live = false;
}

Result<Event> Subscription::Next(const core::Context& ctx) {
  auto st = state_;
  auto reg = ctx.OnDone([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::optional<Result<Event>> out;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return !st->events.empty() || st->failure || ctx.Done(); });
    if (!st->events.empty()) {
      out.emplace(std::move(st->events.front()));
      st->events.pop_front();
    } else if (st->failure) {
      out.emplace(Fail(*st->failure));
    }
  }
  ctx.Unregister(reg);
  if (out) return std::move(*out);
  return Fail(ContextReason(ctx));
}

struct Connection::Impl {
  // Declared first so that it is destroyed last: tasks it still holds refer to the members below.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
  std::thread::id thread_id;

  // Serving thread only.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::unique_ptr<asio::posix::stream_descriptor> err;
  std::deque<std::string> outq;
  bool writing = false;

  // Shared, under mu.
  struct Pending {
    std::string session;
    std::string method;
    std::shared_ptr<Slot<Result<json>>> slot;
  };
  std::mutex mu;
  std::mutex shutdown_mu;  // serialises Shutdown
  bool stopped = false;    // the serving thread is stopping or gone
  bool closed = false;     // the connection failed or was closed
  std::string closed_reason;
  std::int64_t next_id = 1;
  std::map<std::int64_t, Pending> pending;
  std::map<std::string, std::string> failed_sessions;
  std::deque<std::string> failed_order;
  std::vector<std::weak_ptr<Subscription::State>> subs;
  std::vector<std::weak_ptr<Tap::State>> taps;

  // Under mu: the failure that refuses commands on `session` now, if any.
  errors::Err Refusal(const std::string& session) {
    if (closed) return Fail(closed_reason);
    if (auto f = failed_sessions.find(session); f != failed_sessions.end()) return Fail(f->second);
    return nullptr;
  }

  // Under mu: gives `c` the next id, adds its text on `session` to `texts`, returns the id.
  std::int64_t Frame(const std::string& session, Command& c, std::vector<std::string>& texts) {
    std::int64_t id = next_id++;
    json msg;
    msg["id"] = id;
    msg["method"] = c.method;
    msg["params"] = std::move(c.params);
    if (!session.empty()) msg["sessionId"] = session;
    // Replace, not throw, on invalid UTF-8 (a page address is outside input).
    texts.push_back(msg.dump(-1, ' ', false, json::error_handler_t::replace));
    return id;
  }

  // Queues `texts` for the wire together and in order. Under mu.
  void PostTexts(std::vector<std::string> texts) {
    if (stopped) return;
    asio::post(ioc, [this, texts = std::move(texts)]() mutable {
      for (auto& t : texts)
        Enqueue(std::move(t));
    });
  }

  void FailAll(const std::string& reason) {
    std::map<std::int64_t, Pending> calls;
    std::vector<std::shared_ptr<Subscription::State>> live;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = true;
        closed_reason = reason;
      }
      calls.swap(pending);
      for (auto& w : subs) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      subs.clear();
    }
    for (auto& [id, p] : calls)
      p.slot->Set(Fail(closed_reason));
    for (auto& s : live)
      s->Fail(closed_reason);
  }

  void FailSession(const std::string& session, const std::string& reason) {
    std::vector<std::shared_ptr<Subscription::State>> hit;
    std::vector<std::shared_ptr<Slot<Result<json>>>> calls;
    {
      std::lock_guard lock(mu);
      if (failed_sessions.emplace(session, reason).second) {
        failed_order.push_back(session);
        if (failed_order.size() > kMaxFailedSessions) {
          failed_sessions.erase(failed_order.front());
          failed_order.pop_front();
        }
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.session == session) {
          calls.push_back(it->second.slot);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& w : subs) {
        auto s = w.lock();
        if (s && s->session == session) hit.push_back(std::move(s));
      }
    }
    for (auto& c : calls)
      c->Set(Fail(reason));
    for (auto& s : hit)
      s->Fail(reason);
  }

  // One message from the browser. Anything that is not the shape the protocol gives it is a
  // protocol error for that message alone: an answer that names a command of ours fails that
  // command, anything else is skipped. Every member is checked for its type before it is read, so
  // no message can throw here and end the reader.
  void Dispatch(const char* data, std::size_t n) {
    json msg = json::parse(data, data + n, nullptr, false);
    if (!msg.is_object()) return;  // not JSON, or not an object: names nothing
    if (auto id = msg.find("id"); id != msg.end()) {
      DispatchAnswer(*id, msg);
      return;
    }
    DispatchEvent(msg);
  }

  void DispatchAnswer(const json& id, json& msg) {
    std::optional<std::int64_t> key = CommandId(id);
    if (!key) return;  // no command of ours has this id
    Pending p;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*key);
      if (it == pending.end()) return;  // the caller gave up
      p = std::move(it->second);
      pending.erase(it);
    }
    p.slot->Set(AnswerResult(p.method, msg));
  }

  void DispatchEvent(json& msg) {
    auto m = msg.find("method");
    if (m == msg.end() || !m->is_string()) return;
    std::string method = m->get<std::string>();
    std::string session;
    if (auto s = msg.find("sessionId"); s != msg.end()) {
      if (!s->is_string()) return;
      session = s->get<std::string>();
    }
    json params = json::object();
    if (auto p = msg.find("params"); p != msg.end()) {
      if (!p->is_object()) return;  // subscribers read the parameters as an object
      params = std::move(*p);
    }

    if (method == "Inspector.targetCrashed") {
      FailSession(session, "target crashed");
      return;
    }
    if (method == "Target.detachedFromTarget") {
      if (auto s = params.find("sessionId"); s != params.end() && s->is_string()) {
        FailSession(s->get<std::string>(), "target detached");
      }
    }

    std::vector<std::shared_ptr<Tap::State>> tapped;
    std::vector<std::shared_ptr<Subscription::State>> hit;
    {
      std::lock_guard lock(mu);
      tapped = Wanting(taps, session, method);
      hit = Wanting(subs, session, method);
    }
    // Outside the connection's lock: a callback takes its own.
    for (auto& t : tapped)
      t->Call(method, params);
    // Every subscriber but the last gets a copy; the last one takes the parameters.
    if (!hit.empty()) {
      for (std::size_t i = 0; i + 1 < hit.size(); ++i)
        hit[i]->Push(Event{method, params});
      hit.back()->Push(Event{method, std::move(params)});
    }
  }

  // Ends the connection after a failure the reader or writer cannot recover from: every pending
  // and later call fails at once with `reason` instead of waiting for its deadline. Serving thread
  // only.
  void Break(const std::string& reason) {
    FailAll(reason);
    boost::system::error_code ec;
    if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
  }

  // The completion of a task spawned on the serving thread: a task that ends by an exception breaks
  // the connection, after handing the reason to `also` (which fails the task's own waiter).
  auto OnTaskEnd(std::string what, std::function<void(const std::string&)> also = {}) {
    return [this, what = std::move(what), also = std::move(also)](std::exception_ptr e) {
      if (!e) return;
      std::string reason = what + ": " + ExceptionText(e);
      if (also) also(reason);
      Break(reason);
    };
  }

  // Runs the event loop until it is stopped. An exception from a posted task breaks the connection
  // and the loop goes on, so Run and Shutdown are still served and nothing leaves the thread.
  void Serve() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        try {
          Break("devtools connection failed: " + ExceptionText(std::current_exception()));
        } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the loop goes on regardless
        }
      }
    }
  }

  // Reads message after message, frame by frame. A message over kMaxMessage is not kept: its
  // first bytes name the command it answers, which fails alone, and the rest is read and dropped,
  // so that one oversized answer (a huge screenshot) harms neither the connection nor the other
  // commands on it.
  asio::awaitable<void> ReadLoop() {
    beast::flat_buffer buf;
    std::string head;        // the start of an oversized message
    bool oversized = false;  // the message being read is over the limit
    std::vector<char> drop(64 << 10);
    for (;;) {
      auto [ec, n] = oversized ? co_await ws->async_read_some(asio::buffer(drop),
                                                              asio::as_tuple(asio::use_awaitable))
                               : co_await ws->async_read_some(buf, kReadChunk,
                                                              asio::as_tuple(asio::use_awaitable));
      if (ec) {
        FailAll("websocket closed: " + ec.message());
        co_return;
      }
      if (!oversized && buf.size() > kMaxMessage) {
        auto d = buf.cdata();
        head.assign(static_cast<const char*>(d.data()), std::min<std::size_t>(d.size(), 256));
        buf = beast::flat_buffer();  // gives the memory back
        oversized = true;
      }
      if (!ws->is_message_done()) continue;
      if (oversized) {
        FailOversized(head);
        oversized = false;
        continue;
      }
      auto d = buf.cdata();
      try {
        Dispatch(static_cast<const char*>(d.data()), d.size());
      } catch (const std::exception& ex) {
        // Only a failure outside the message's control gets here (memory): the answer it may have
        // carried is lost, so no call may be left waiting for it.
        Break(std::string("devtools message could not be handled: ") + ex.what());
        co_return;
      }
      buf.consume(buf.size());
      if (buf.capacity() > kKeptBuffer) buf = beast::flat_buffer();
    }
  }

  // Fails the command an oversized answer names by the id it opens with (the browser writes an
  // answer's id first); an oversized event names nothing and is dropped.
  void FailOversized(const std::string& head) {
    static constexpr std::string_view kId = "{\"id\":";
    if (head.compare(0, kId.size(), kId) != 0) return;
    std::int64_t id = 0;
    std::size_t i = kId.size();
    for (; i < head.size() && i < kId.size() + 18 && head[i] >= '0' && head[i] <= '9'; ++i)
      id = id * 10 + (head[i] - '0');
    if (i == kId.size() || id < 1) return;
    Pending p;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      p = std::move(it->second);
      pending.erase(it);
    }
    p.slot->Set(TooLargeFailure(p.method + ": " + kTooLarge));
  }

  void Enqueue(std::string text) {
    outq.push_back(std::move(text));
    if (!writing) {
      writing = true;
      asio::co_spawn(ioc, WriteLoop(), [this, end = OnTaskEnd("devtools write failed")](auto e) {
        if (e) {
          outq.clear();
          writing = false;
        }
        end(e);
      });
    }
  }

  asio::awaitable<void> WriteLoop() {
    while (!outq.empty()) {
      if (!ws || !ws->is_open()) {
        outq.clear();
        break;
      }
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(outq.front()), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        outq.clear();
        FailAll("websocket write: " + ec.message());
        break;
      }
      outq.pop_front();
    }
    writing = false;
  }

  asio::awaitable<void> DoConnect(std::string host, std::string port, std::string target,
                                  std::shared_ptr<Slot<Status>> slot) {
    tcp::resolver resolver(ioc);
    auto [rec, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      slot->Set(Fail("unable to resolve " + host + ": " + rec.message()));
      co_return;
    }
    auto& sock = beast::get_lowest_layer(*ws);
    auto [cec, ep] = co_await sock.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      slot->Set(
          Fail("unable to connect to DevTools at " + host + ":" + port + ": " + cec.message()));
      co_return;
    }
    boost::system::error_code ignored;
    sock.socket().set_option(tcp::no_delay(true), ignored);
    // The limit is kept by ReadLoop, which drops an oversized message instead of closing.
    ws->read_message_max(std::numeric_limits<std::uint64_t>::max());
    ws->auto_fragment(false);
    auto [hec] = co_await ws->async_handshake(host + ":" + port, target,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) {
      slot->Set(Fail("websocket handshake with DevTools failed: " + hec.message()));
      co_return;
    }
    slot->Set(Status());
    co_await ReadLoop();
  }

  asio::awaitable<void> ReadStderr(std::shared_ptr<Slot<Result<std::string>>> slot) {
    static constexpr std::string_view kPrefix = "DevTools listening on ";
    std::string line_buf;
    std::deque<std::string> tail;  // the last lines, to explain an early exit
    bool announced = false;
    char chunk[4096];
    for (;;) {
      auto [ec, n] =
          co_await err->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (announced) continue;  // keep draining so the browser never blocks on the pipe
      line_buf.append(chunk, n);
      std::size_t pos;
      while (!announced && (pos = line_buf.find('\n')) != std::string::npos) {
        std::string line = line_buf.substr(0, pos);
        line_buf.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(kPrefix, 0) == 0) {
          slot->Set(line.substr(kPrefix.size()));
          announced = true;
          line_buf.clear();
        } else if (!line.empty()) {
          tail.push_back(line.substr(0, 300));
          if (tail.size() > 3) tail.pop_front();
        }
      }
      if (line_buf.size() > 65536) line_buf.clear();
    }
    if (!announced) {
      std::string text = "chromium exited before announcing its DevTools endpoint";
      for (std::size_t i = 0; i < tail.size(); ++i)
        text += (i == 0 ? ": " : " | ") + tail[i];
      slot->Set(Fail(text));
    }
  }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {
  Slot<bool> started;
  impl_->thread = std::thread([this, &started] {
    impl_->thread_id = std::this_thread::get_id();
    started.Set(true);
    impl_->Serve();
  });
  started.Wait(core::Context::Background());
}

Connection::~Connection() {
  Shutdown();
}

void Connection::Run(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == impl_->thread_id) {
    fn();
    return;
  }
  auto done = std::make_shared<Slot<bool>>();
  std::exception_ptr failure;  // what `fn` threw, rethrown here on the caller's thread
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopped) {
      // Posted under the lock: Shutdown marks the thread stopped under the same lock before it
      // posts its stop, so this task runs before the thread ends.
      asio::post(impl_->ioc, [&fn, &failure, done] {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
        done->Set(true);
      });
    } else {
      done.reset();
    }
  }
  if (!done) {
    fn();
    return;
  }
  done->Wait(core::Context::Background());
  if (failure) std::rethrow_exception(failure);
}

void Connection::Post(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->stopped) asio::post(impl_->ioc, std::move(fn));
}

Result<std::string> Connection::AwaitEndpoint(const core::Context& ctx, int fd,
                                              std::chrono::steady_clock::duration limit) {
  auto deadline = core::Clock::now() + limit;
  auto slot = std::make_shared<Slot<Result<std::string>>>();
  Run([&] {
    boost::system::error_code ec;
    impl_->err = std::make_unique<asio::posix::stream_descriptor>(impl_->ioc);
    impl_->err->assign(fd, ec);
    if (ec) {
      ::close(fd);
      slot->Set(Fail("unable to read chromium output: " + ec.message()));
      return;
    }
    asio::co_spawn(impl_->ioc, impl_->ReadStderr(slot),
                   impl_->OnTaskEnd("reading chromium output failed",
                                    [slot](const std::string& why) { slot->Set(Fail(why)); }));
  });
  auto r = slot->Wait(ctx, deadline);
  if (r) return std::move(*r);
  if (ctx.Done()) return Fail(ContextReason(ctx));
  return Fail("websocket url timeout reached");
}

Status Connection::Connect(const core::Context& ctx, const std::string& ws_url) {
  auto u = boost::urls::parse_uri(ws_url);
  if (!u || u->scheme() != "ws" || u->host().empty()) {
    return Fail("invalid DevTools endpoint: " + ws_url);
  }
  std::string host = u->host_address();
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  auto slot = std::make_shared<Slot<Status>>();
  Run([&] {
    impl_->ws = std::make_unique<websocket::stream<beast::tcp_stream>>(impl_->ioc);
    asio::co_spawn(impl_->ioc, impl_->DoConnect(host, port, target, slot),
                   impl_->OnTaskEnd("devtools connection failed",
                                    [slot](const std::string& why) { slot->Set(Fail(why)); }));
  });
  auto r = slot->Wait(ctx);
  if (r) return *r;
  Post([this] {
    boost::system::error_code ec;
    if (impl_->ws) beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  });
  return Fail(ContextReason(ctx));
}

Result<json> Connection::Call(const core::Context& ctx, const std::string& session,
                              std::string_view method, json params) {
  std::vector<Command> one;
  one.push_back(Command{method, std::move(params)});
  return std::move(Calls(ctx, session, std::move(one)).front());
}

std::vector<Result<json>> Connection::Calls(const core::Context& ctx, const std::string& session,
                                            std::vector<Command> commands) {
  std::vector<Result<json>> out;
  out.reserve(commands.size());
  if (ctx.Done()) {
    out.assign(commands.size(), Fail(ContextReason(ctx)));
    return out;
  }
  std::vector<std::pair<std::int64_t, std::shared_ptr<Slot<Result<json>>>>> sent;
  {
    std::lock_guard lock(impl_->mu);
    if (errors::Err refused = impl_->Refusal(session)) {
      out.assign(commands.size(), refused);
      return out;
    }
    std::vector<std::string> texts;
    for (auto& c : commands) {
      auto slot = std::make_shared<Slot<Result<json>>>();
      const std::string method(c.method);
      const std::int64_t id = impl_->Frame(session, c, texts);
      impl_->pending.emplace(id, Impl::Pending{session, method, slot});
      sent.emplace_back(id, std::move(slot));
    }
    // One post keeps the commands together and in order on the wire.
    impl_->PostTexts(std::move(texts));
  }
  for (auto& [id, slot] : sent) {
    if (auto r = slot->Wait(ctx)) {
      out.push_back(std::move(*r));
      continue;
    }
    out.emplace_back(Fail(ContextReason(ctx)));
    std::lock_guard lock(impl_->mu);
    impl_->pending.erase(id);
  }
  return out;
}

void Connection::Send(const std::string& session, std::vector<Command> commands) {
  std::lock_guard lock(impl_->mu);
  if (impl_->Refusal(session)) return;
  std::vector<std::string> texts;
  for (auto& c : commands)
    impl_->Frame(session, c, texts);
  impl_->PostTexts(std::move(texts));
}

std::unique_ptr<Subscription> Connection::Subscribe(const std::string& session,
                                                    std::vector<std::string> methods) {
  auto st = std::make_shared<Subscription::State>();
  st->session = session;
  st->methods = std::move(methods);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) {
    st->failure = impl_->closed_reason;
  } else if (auto f = impl_->failed_sessions.find(session); f != impl_->failed_sessions.end()) {
    st->failure = f->second;
  } else {
    impl_->subs.push_back(st);
  }
  return std::make_unique<Subscription>(st);
}

std::unique_ptr<Tap> Connection::Listen(const std::string& session,
                                        std::vector<std::string> methods, Tap::Callback callback) {
  auto st = std::make_shared<Tap::State>();
  st->session = session;
  st->methods = std::move(methods);
  st->callback = std::move(callback);
  std::lock_guard lock(impl_->mu);
  impl_->taps.push_back(st);
  return std::make_unique<Tap>(st);
}

void Connection::FailSession(const std::string& session, const std::string& reason) {
  impl_->FailSession(session, reason);
}

void Connection::DisconnectOnThread(const std::string& reason) {
  impl_->FailAll(reason);
  boost::system::error_code ec;
  if (impl_->ws) beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  if (impl_->err) impl_->err->close(ec);
}

void Connection::Shutdown() {
  std::lock_guard serial(impl_->shutdown_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
  }
  Run([this] { DisconnectOnThread("connection closed"); });
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    asio::post(impl_->ioc, [this] { impl_->ioc.stop(); });
  }
  impl_->thread.join();
}

}  // namespace glimpsor::browser
