#include "src/target/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace glimpsor::target {

namespace asio = boost::asio;
using asio::ip::address;
using Clock = Resolver::Clock;

namespace {

// One lookup. It ends once, through whichever comes first: the channel's answer, its bound, a
// cancellation or Close; `done` is taken by that first end and called outside the lock.
struct Query {
  Query(std::string n, Clock::time_point d) : name(std::move(n)), deadline(d) {}

  bool Finish(Lookup l) {
    std::function<void(Lookup)> f;
    {
      std::lock_guard lock(mu);
      if (!done) return false;
      f = std::move(done);
      done = nullptr;
    }
    f(std::move(l));
    return true;
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return !done;
  }

  const std::string name;
  const Clock::time_point deadline;
  std::mutex mu;
  std::function<void(Lookup)> done;  // set before the query is submitted
};

Lookup Failed(const std::string& name, const std::string& why) {
  return errors::Plain("lookup " + name + ": " + why);
}

// A name the channel reads exactly as it was judged: printable ASCII without blanks (a zero byte
// would cut it short), at most the 253 characters of a domain name.
bool Lookable(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// Delivers ended lookups into one execution context, and no longer once it has shut down: the
// coroutines still waiting are then destroyed with the context, as asio destroys the handlers of
// its own unfinished operations. Lookups end on other threads, so delivery and shutdown meet under
// the state's lock.
class Gate : public asio::execution_context::service {
 public:
  using key_type = Gate;
  static inline asio::execution_context::id id;

  // A waiting handler, its type erased: the gate only holds it, and destroys it at shutdown.
  struct Waiter {
    virtual ~Waiter() = default;
  };

  struct State {
    std::mutex mu;
    bool shut = false;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> waiting;
  };

  explicit Gate(asio::execution_context& ctx) : service(ctx), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> drop;
    {
      std::lock_guard lock(state_->mu);
      state_->shut = true;
      drop.swap(state_->waiting);
    }
  }

  std::shared_ptr<State> state_;
};

// The coroutine's handler with the executor it resumes on, tracked as outstanding work so that
// its io_context keeps running while the lookup is in flight.
template <class Handler, class Executor>
class WaiterFor : public Gate::Waiter {
 public:
  WaiterFor(Handler h, Executor ex) : handler_(std::move(h)), ex_(std::move(ex)) {}

  // Hands the completion to the executor; it never runs here.
  static void Post(std::unique_ptr<WaiterFor> self, Lookup l) {
    Executor ex = self->ex_;
    asio::post(ex, [self = std::move(self), l = std::move(l)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      std::move(self->handler_)(std::move(l));
    });
  }

 private:
  Handler handler_;
  Executor ex_;
};

}  // namespace

struct Resolver::Impl {
  std::string broken;  // why there is no channel; then every lookup fails with it at once

  // Any thread.
  void Submit(const std::shared_ptr<Query>& q) {
    std::string refusal = broken;
    if (refusal.empty()) {
      std::lock_guard lock(mu);
      if (closed) {
        refusal = "the resolver is closed";
      } else {
        incoming.push_back(q);
      }
    }
    if (!refusal.empty()) {
      q->Finish(Failed(q->name, refusal));
      return;
    }
    Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the thread; nothing else can fail here.
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // The resolver's thread.
  void Loop() {
    for (;;) {
      std::vector<std::shared_ptr<Query>> fresh;
      bool stop;
      {
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        stop = closed;
      }
      if (stop) {
        for (const auto& q : fresh)
          q->Finish(Failed(q->name, "the resolver is closed"));
        break;
      }
      for (const auto& q : fresh)
        Begin(q);
      Expire();
      Wait();
      // Time-outs of the channel's queries (retries, then failures).
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    // Every query still in the channel ends here with ARES_EDESTRUCTION.
    ares_destroy(channel);
    channel = nullptr;
  }

  void Begin(const std::shared_ptr<Query>& q) {
    if (q->Ended()) return;  // cancelled before the thread got to it
    if (!Lookable(q->name)) {
      q->Finish(Failed(q->name, "not a name that can be looked up"));
      return;
    }
    if (q->deadline != Clock::time_point::max()) bounds.emplace(q->deadline, q);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // No sorting: it would open a socket per address to rank them, and every address is judged.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel, q->name.c_str(), nullptr, &hints, &Impl::Answered,
                     new std::shared_ptr<Query>(q));
  }

  static void Answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<std::shared_ptr<Query>> q(static_cast<std::shared_ptr<Query>*>(arg));
    std::vector<address> addrs;
    if (status == ARES_SUCCESS && res != nullptr) {
      for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
        std::optional<address> a;
        if (n->ai_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(n->ai_addr);
          a = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
        } else if (n->ai_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), b.begin());
          a = asio::ip::address_v6(b, sa->sin6_scope_id);
        }
        if (a && std::find(addrs.begin(), addrs.end(), *a) == addrs.end()) addrs.push_back(*a);
      }
    }
    if (res != nullptr) ares_freeaddrinfo(res);
    if (addrs.empty()) {
      (*q)->Finish(Failed((*q)->name, status == ARES_SUCCESS        ? "no address"
                                      : status == ARES_EDESTRUCTION ? "the resolver is closed"
                                                                    : ares_strerror(status)));
      return;
    }
    (*q)->Finish(std::move(addrs));
  }

  // Ends the lookups whose bound has passed. Their queries run on in the channel.
  void Expire() {
    const auto now = Clock::now();
    while (!bounds.empty() && bounds.begin()->first <= now) {
      if (auto q = bounds.begin()->second.lock()) q->Finish(Failed(q->name, "timed out"));
      bounds.erase(bounds.begin());
    }
  }

  // Waits for the channel's sockets, the next bound or time-out, or a wake-up.
  void Wait() {
    std::optional<Clock::time_point> until;
    if (!bounds.empty()) until = bounds.begin()->first;
    timeval tv{};
    if (ares_timeout(channel, nullptr, &tv) != nullptr) {
      auto t =
          Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (!until || t < *until) until = t;
    }
    int ms = -1;  // until a socket, or a wake-up: Submit and Close always wake the thread
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    std::vector<pollfd> fds;
    fds.push_back({wake, POLLIN, 0});
    for (const auto& [fd, events] : socks)
      fds.push_back({fd, events, 0});
    if (::poll(fds.data(), fds.size(), ms) <= 0) return;
    if (fds[0].revents != 0) {
      std::uint64_t n;
      [[maybe_unused]] auto got = ::read(wake, &n, sizeof n);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      const bool in = (r & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  static void SockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    if (!readable && !writable) {
      self->socks.erase(fd);
    } else {
      self->socks[fd] = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }
  }

  ~Impl() {
    if (channel != nullptr) ares_destroy(channel);
    if (wake >= 0) ::close(wake);
  }

  ares_channel channel = nullptr;
  int wake = -1;  // an eventfd: written to wake the thread

  std::mutex mu;  // guards incoming and closed
  std::vector<std::shared_ptr<Query>> incoming;
  bool closed = false;

  // The thread's own.
  std::map<ares_socket_t, short> socks;  // the channel's sockets and the events it waits for
  std::multimap<Clock::time_point, std::weak_ptr<Query>> bounds;

  std::mutex close_mu;  // Close against Close
  std::thread thread;
};

errors::Result<std::unique_ptr<Resolver>> Resolver::Start() {
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) {
    return errors::Plain(std::string("unable to start the resolver: ") + ares_strerror(library));
  }
  auto impl = std::make_unique<Impl>();
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    return errors::Plain("unable to start the resolver: " +
                         std::error_code(errno, std::generic_category()).message());
  }
  ares_options opts{};
  opts.sock_state_cb = &Impl::SockState;
  opts.sock_state_cb_data = impl.get();
  // The rest (servers, search domains, time-outs, tries, the order of hosts file and DNS) comes
  // from the system's configuration.
  int rc = ares_init_options(&impl->channel, &opts, ARES_OPT_SOCK_STATE_CB);
  if (rc != ARES_SUCCESS) {
    impl->channel = nullptr;
    return errors::Plain(std::string("unable to start the resolver: ") + ares_strerror(rc));
  }
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return errors::Plain(std::string("unable to start the resolver: ") + e.what());
  }
  return std::unique_ptr<Resolver>(new Resolver(std::move(impl)));
}

Resolver& Resolver::Shared() {
  // Never destroyed: parts of the process may look names up until it exits.
  static Resolver* const shared = [] {
    errors::Result<std::unique_ptr<Resolver>> r = Start();
    if (r) return r->release();
    auto impl = std::make_unique<Impl>();
    impl->broken = r.Reason();
    return new Resolver(std::move(impl));
  }();
  return *shared;
}

Resolver::~Resolver() {
  Close();
}

void Resolver::Close() {
  std::lock_guard lock(impl_->close_mu);
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard l(impl_->mu);
    impl_->closed = true;
  }
  impl_->Wake();
  impl_->thread.join();
}

Lookup Resolver::Resolve(const core::Context& ctx, std::string name) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Lookup> got;
  };
  auto w = std::make_shared<Wait>();
  auto q =
      std::make_shared<Query>(std::move(name), ctx.Deadline().value_or(Clock::time_point::max()));
  q->done = [w](Lookup l) {
    {
      std::lock_guard lock(w->mu);
      w->got = std::move(l);
    }
    w->cv.notify_all();
  };
  auto reg = ctx.OnDone([q] { q->Finish(Failed(q->name, "ended with its context")); });
  impl_->Submit(q);
  {
    // Bound by `ctx`: its end ends the lookup, and so does the channel's own time-out.
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->got.has_value(); });
  }
  ctx.Unregister(reg);
  return std::move(*w->got);
}

asio::awaitable<Lookup> Resolver::Resolve(std::string name, Clock::time_point deadline) {
  auto initiate = [this](auto handler, std::string n, Clock::time_point d) {
    using Handler = decltype(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    using Waiter = WaiterFor<Handler, decltype(ex)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto state = asio::use_service<Gate>(asio::query(ex, asio::execution::context)).state();
    std::uint64_t key;
    {
      std::lock_guard lock(state->mu);
      key = ++state->next;
      state->waiting.emplace(key, std::make_unique<Waiter>(std::move(handler), ex));
    }
    auto q = std::make_shared<Query>(std::move(n), d);
    q->done = [state, key](Lookup l) {
      std::lock_guard lock(state->mu);
      if (state->shut) return;
      auto it = state->waiting.find(key);
      if (it == state->waiting.end()) return;
      std::unique_ptr<Waiter> w(static_cast<Waiter*>(it->second.release()));
      state->waiting.erase(it);
      // Posted under the lock, so that the context cannot shut down in between.
      Waiter::Post(std::move(w), std::move(l));
    };
    if (slot.is_connected()) {
      slot.assign([q](asio::cancellation_type) { q->Finish(Failed(q->name, "cancelled")); });
    }
    impl_->Submit(q);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Lookup)>(
      initiate, asio::use_awaitable, std::move(name), deadline);
}

}  // namespace glimpsor::target
