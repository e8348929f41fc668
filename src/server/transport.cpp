// The transport: its I/O threads, the listeners and the connections they admit, and the stop
// paths. Addresses and accepting are in transport_listen.cpp, a connection's limits in
// transport_conn.cpp, its session in transport_session.cpp.
#include "src/server/transport.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lib/core/chan.hpp"
#include "src/server/internal/transport_conn.hpp"
#include "src/server/internal/transport_listen.hpp"
#include "src/server/internal/transport_session.hpp"

namespace glimpsor::server {

using boost::system::error_code;
using transport::Conn;
using transport::tcp;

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
  const std::int64_t max_conns;
  const std::shared_ptr<logger::Logger> log;
  Hooks hooks;  // set by Serve before the first listener starts, read-only after
  transport::Sessions sessions;
  transport::Accepting accepting;

  Impl(const config::Settings& settings, std::shared_ptr<logger::Logger> l)
      : addresses(settings.server_address),
        max_conns(settings.server_max_connections),
        log(std::move(l)),
        sessions{&hooks, transport::Limits(settings), log, &stopping,
                 [this](const std::shared_ptr<Conn>& c) {
                   std::lock_guard lock(mu);
                   conns.erase(c);
                   cv.notify_all();
                 }},
        accepting{[this]() -> asio::io_context& { return NextLoop(); },
                  [this](tcp::socket s) { Admit(std::move(s)); }, [this] { return Stopping(); },
                  log} {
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
          log->Error(errors::Plain(transport::ErrText(ec)), "error closing server");
        }
      });
    }
    acceptors.clear();
    for (const auto& c : conns) {
      if (all || c->idle.load()) CloseConn(c);
    }
    cv.notify_all();
  }

  // Listens on `addr` and accepts until the transport closes; reports once, null when it
  // stopped without a failure.
  asio::awaitable<void> Listener(std::string addr, std::function<void(errors::Err)> report);
  void Admit(tcp::socket sock);
};

asio::awaitable<void> Transport::Impl::Listener(std::string addr,
                                                std::function<void(errors::Err)> report) {
  auto acc = co_await transport::OpenListener(addr);
  if (!acc) {
    report(acc.Failure());
    co_return;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) {
      error_code ignored;
      (*acc)->close(ignored);
      report(nullptr);
      co_return;
    }
    acceptors.push_back(*acc);
  }
  const std::shared_ptr<tcp::acceptor> keep = *acc;  // the transport may let go of it on Stop
  errors::Status accepted = co_await transport::Accept(*keep, addr, accepting);
  report(accepted.Failure());
}

// Starts a session for an accepted connection, or closes it at once: while stopping, and over the
// connection cap (the connection is taken off the backlog and closed, so the descriptor is freed
// and the listener keeps accepting).
void Transport::Impl::Admit(tcp::socket sock) {
  auto c = std::make_shared<Conn>(std::move(sock), base);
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
    transport::Dropped(sessions, ignored ? std::string() : transport::EndpointText(ep),
                       "max_connections");
    return;
  }
  asio::co_spawn(c->socket.get_executor(), transport::Session(c, sessions), asio::detached);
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
  std::vector<std::string> addrs = transport::SplitAddresses(impl_->addresses);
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
