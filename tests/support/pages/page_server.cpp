/*
 * Serves configured pages over HTTP from one background thread that runs an io_context, with one
 * coroutine accepting connections and another for each connection. A connection's coroutine reads
 * a request, records it, looks up its path and then writes the answer, delays it or lets it hang.
 * The test's threads change pages and read records through the public methods, so the maps are
 * shared under one mutex. A request is recorded before its answer is sent, so a test that has the
 * response already sees the hit.
 */
#include "tests/support/pages/page_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace glimpsor::support::pages {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Members are destroyed in reverse order, so ioc, declared first, outlives the acceptor and the
// sockets that refer to it.
struct PageServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string host;
  std::uint16_t port = 0;

  // Guards the maps below and the set of sockets. host and port are fixed once the constructor is
  // done, so they are read without it.
  mutable std::mutex mu;
  std::map<std::string, Page> pages;
  std::map<std::string, std::size_t> hits;
  std::map<std::string, std::vector<std::string>> user_agents;
  // Set() and Answer() each erase the other's entry, so a path is in pages or in answers, not in
  // both.
  std::map<std::string, std::function<Page(const Received&)>> answers;
  std::map<std::string, std::vector<Received>> received;
  // Live connections, closed at stop so that hanging responses end.
  std::set<std::shared_ptr<tcp::socket>> sockets;

  std::thread thread;

  explicit Impl(std::string h) : host(std::move(h)) {
    // Port 0 lets the system pick a free port. make_address takes a numeric address and throws on
    // a name such as "localhost".
    tcp::endpoint ep(asio::ip::make_address(host), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // The chosen port is known only after bind. As the socket already listens, clients can connect
    // as soon as the constructor returns.
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(ioc, Accept(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // Posted so that the sockets are closed on the thread that uses them, not in the middle of an
    // operation there.
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      std::lock_guard lock(mu);
      for (auto& s : sockets)
        s->close(ec);
      // Tasks still waiting (delays, hanging answers) are dropped with the io_context.
      ioc.stop();
    });
    thread.join();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      // as_tuple hands back the error as a value, so closing the acceptor ends this loop without
      // an exception.
      auto [ec] = co_await acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        // Registered before Serve starts, so that the destructor can close the connection from
        // then on.
        std::lock_guard lock(mu);
        sockets.insert(sock);
      }
      asio::co_spawn(ioc, Serve(sock), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> sock) {
    // Lives as long as the connection: a read may take in bytes of the next request, which the
    // next round needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(*sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string path(req.target());
      // "/a?x=1" is looked up and counted as "/a"; seen.target keeps the query.
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
      Page page;
      bool found = false;
      Received seen{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header is repeated, the later value replaces the earlier one.
        seen.headers[name] = std::string(f.value());
      }
      // Copied under the lock but called after it is released, so the function may itself use the
      // server's methods; the mutex is not recursive.
      std::function<Page(const Received&)> answer;
      {
        std::lock_guard lock(mu);
        // Unknown paths are recorded too, so a test can count requests that got a 404.
        ++hits[path];
        user_agents[path].emplace_back(req[http::field::user_agent]);
        received[path].push_back(seen);
        if (auto it = pages.find(path); it != pages.end()) {
          page = it->second;
          found = true;
        } else if (auto a = answers.find(path); a != answers.end()) {
          answer = a->second;
        }
      }
      if (answer) {
        page = answer(seen);
        found = true;
      }
      if (!found) {
        page.status = 404;
        page.content_type = "text/plain";
        page.body = "not found\n";
      }
      if (page.delay.count() > 0) {
        // Suspends only this connection; the thread goes on serving the others.
        asio::steady_timer t(ioc, page.delay);
        auto [tec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec) break;
      }
      if (page.mode == Page::Mode::Hang) {
        // Keep reading so that a closed client ends this task; answer nothing.
        char sink[512];
        for (;;) {
          auto [rec, rn] = co_await sock->async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
          if (rec) break;
        }
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(page.status), req.version()};
      res.set(http::field::content_type, page.content_type);
      res.set(http::field::cache_control, "no-store");
      if (!page.location.empty()) res.set(http::field::location, page.location);
      // set() replaces a field of the same name, so a page's own headers win over the content
      // type, cache control and location set above.
      for (const auto& [name, value] : page.headers)
        res.set(name, value);
      res.keep_alive(req.keep_alive());
      if (page.mode == Page::Mode::StallBody) {
        // Announces the whole body although only half follows: for "abcdef" the client is told 6
        // bytes, gets "abc" and keeps waiting.
        res.content_length(page.body.size());
        http::response_serializer<http::string_body> sr(res);
        auto [hec, hn] =
            co_await http::async_write_header(*sock, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) break;
        std::string half = page.body.substr(0, page.body.size() / 2);
        auto [bec, bn] = co_await asio::async_write(*sock, asio::buffer(half),
                                                    asio::as_tuple(asio::use_awaitable));
        if (bec) break;
        char sink[512];
        // Reading on notices when the client closes or the server stops; whatever arrives is
        // dropped.
        for (;;) {
          auto [rec, rn] = co_await sock->async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
          if (rec) break;
        }
        break;
      }
      res.body() = page.body;
      // Sets Content-Length from the body, so it has to come after the body is assigned.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    boost::system::error_code ec;
    // The peer may have closed already, so errors here are ignored.
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
    std::lock_guard lock(mu);
    sockets.erase(sock);
  }
};

PageServer::PageServer(std::string host) : impl_(std::make_unique<Impl>(std::move(host))) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
PageServer::~PageServer() = default;

void PageServer::Set(const std::string& path, Page page) {
  std::lock_guard lock(impl_->mu);
  impl_->answers.erase(path);
  impl_->pages[path] = std::move(page);
}

void PageServer::SetHtml(const std::string& path, std::string html) {
  Page p;
  p.body = std::move(html);
  Set(path, std::move(p));
}

std::uint16_t PageServer::Port() const {
  return impl_->port;
}

std::string PageServer::Url(std::string_view path_and_query) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + std::string(path_and_query);
}

std::vector<std::string> PageServer::UserAgents(const std::string& path) const {
  // The list is copied under the lock, so the caller's result does not change while the server
  // goes on recording.
  std::lock_guard lock(impl_->mu);
  auto it = impl_->user_agents.find(path);
  return it == impl_->user_agents.end() ? std::vector<std::string>{} : it->second;
}

void PageServer::Answer(const std::string& path, std::function<Page(const Received&)> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->pages.erase(path);
  impl_->answers[path] = std::move(answer);
}

std::vector<Received> PageServer::Requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->received.find(path);
  return it == impl_->received.end() ? std::vector<Received>{} : it->second;
}

std::size_t PageServer::Hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace glimpsor::support::pages
