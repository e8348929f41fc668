/*
 * Runs an HTTP server inside a test process, on loopback TCP (plain or TLS) or a Unix socket, that
 * keeps every request it reads in full and answers with replies the test has lined up. Start binds
 * the listener and launches one thread that runs the io_context; there an accept coroutine spawns
 * a session coroutine per connection, and each session handles a single request. Test threads meet
 * that thread only through the state guarded by Impl::mu: they queue replies, read recorded
 * requests and wait on the condition variable. Stop must join the thread before it takes down what
 * the coroutines use. A small certificate generator driving the openssl command supplies the TLS
 * mode.
 */
#include "tests/support/trap/trap_server.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/core/text.hpp"

namespace glimpsor::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

namespace {

// mkdtemp overwrites the six X characters in place, so the template string is also the result.
// Removing the directory is up to the caller.
std::string MakeTempDir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX"));
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("creating a temporary directory failed");
  }
  return templ;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("reading " + path + " failed");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("writing " + path + " failed");
}

bool IsIPAddress(const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

// --- replies and requests ---------------------------------------------------------------------

TrapReply TrapReply::Status(int status, std::string body) {
  TrapReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TrapReply TrapReply::Json(int status, std::string json_body) {
  TrapReply r = Status(status, std::move(json_body));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Status and body don't matter here: Serve looks at `silent` before it builds a response.
TrapReply TrapReply::Silent() {
  TrapReply r;
  r.silent = true;
  return r;
}

// Gives the first match in arrival order. An absent header and one with an empty value both give
// empty text; HasHeader tells them apart.
std::string TrapRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFold(k, name)) return v;
  }
  return {};
}

bool TrapRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (core::EqualFold(h.first, name)) return true;
  }
  return false;
}

// --- test PKI --------------------------------------------------------------------------------

std::shared_ptr<TestPKI> TestPKI::Generate(std::vector<std::string> names) {
  // The first name also becomes the certificate's CN, so an empty list can't be served.
  if (names.empty()) throw std::invalid_argument("TestPKI needs at least one name");
  std::shared_ptr<TestPKI> pki(new TestPKI());
  // From here on pki owns the directory, so an exception further down still removes it through the
  // destructor.
  pki->dir_ = MakeTempDir("trap-pki-");
  const std::string& d = pki->dir_;

  WriteFile(d + "/ca.cnf",
            "[req]\n"
            "distinguished_name = dn\n"
            "prompt = no\n"
            "[dn]\n"
            "CN = Trap Test CA\n"
            "[v3_ca]\n"
            "basicConstraints = critical,CA:TRUE\n"
            "keyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  WriteFile(d + "/server.cnf",
            "[req]\n"
            "distinguished_name = dn\n"
            "prompt = no\n"
            "[dn]\n"
            "CN = " +
                names.front() +
                "\n"
                "[v3_server]\n"
                "basicConstraints = critical,CA:FALSE\n"
                "keyUsage = critical,digitalSignature\n"
                "extendedKeyUsage = serverAuth\n"
                "subjectAltName = " +
                san + "\n");

  const std::string log = d + "/openssl.log";
  // -nodes leaves the keys unencrypted, so openssl doesn't stop to ask for a passphrase and the
  // server can load the key without one.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The order matters: the self-signed CA comes first, then the server key with its signing
  // request, then the CA signs that request. The last command names the extensions again through
  // -extfile, because the request made before it carries none of them.
  const std::vector<std::string> commands = {
      "openssl req -x509 -config '" + d + "/ca.cnf' -extensions v3_ca " + ec + "-keyout '" + d +
          "/ca.key' -out '" + d + "/ca.pem' -days 2",
      "openssl req -new -config '" + d + "/server.cnf' " + ec + "-keyout '" + d +
          "/server.key' -out '" + d + "/server.csr'",
      "openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
          "/ca.key' -CAcreateserial -days 2 -extfile '" + d +
          "/server.cnf' -extensions v3_server -out '" + d + "/server.pem'",
  };
  for (const auto& cmd : commands) {
    const std::string full = cmd + " >>'" + log + "' 2>&1";
    if (std::system(full.c_str()) != 0) {
      // The log holds the output of the commands run so far. Failing to read it is ignored, so
      // that the openssl failure is the error the caller sees.
      std::string out;
      try {
        out = ReadFile(log);
      } catch (...) {
      }
      throw std::runtime_error("openssl failed: " + cmd + "\n" + out);
    }
  }
  pki->ca_pem_ = ReadFile(d + "/ca.pem");
  pki->cert_pem_ = ReadFile(d + "/server.pem");
  pki->key_pem_ = ReadFile(d + "/server.key");
  return pki;
}

TestPKI::~TestPKI() {
  // With an error_code, a failed removal doesn't throw out of the destructor. dir_ is still empty
  // when creating the directory itself failed.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// --- server ----------------------------------------------------------------------------------

struct TrapServer::Impl {
  Options options;
  std::string temp_dir;  // holds the socket when the server chose its path
  std::string socket_path;
  std::uint16_t port = 0;

  // Guards script, default_reply, requests, connections and stopped. The options, port and socket
  // path are set before the thread starts and don't change afterwards, so they are read without
  // it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<TrapReply> script;
  TrapReply default_reply;
  std::vector<TrapRequest> requests;
  std::size_t connections = 0;
  bool stopped = false;

  // Declared last: destroyed first (in Stop), with the connections its handlers hold.
  std::optional<asio::ssl::context> ssl;
  // Members are destroyed in reverse order, so the acceptors go before the io_context they were
  // made on, and the TLS context outlives the streams that use it.
  std::unique_ptr<asio::io_context> ioc;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<unix_socket::acceptor> unix_acceptor;
  std::thread thread;

  // Scripted replies are used up one per request, while the default is copied and stays. With one
  // 500 in the script and a default of 204, the first request gets 500 and later ones 204.
  TrapReply NextReply() {
    std::lock_guard lock(mu);
    if (script.empty()) return default_reply;
    TrapReply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  // Notifies after releasing the lock, so a woken waiter can take it straight away.
  void Record(TrapRequest req) {
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(req));
    }
    cv.notify_all();
  }

  void CountConnection() {
    std::lock_guard lock(mu);
    ++connections;
  }

  // Handles one request on any of the three stream kinds. Read and write failures surface as
  // exceptions, which end the session in the caller.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A body above 64 MiB (67,108,864 bytes) makes the read fail: the connection then ends with no
    // reply and nothing recorded.
    parser.body_limit(64 * 1024 * 1024);
    // The header is read on its own because a client that sent "Expect: 100-continue" may hold its
    // body back until it sees the interim response.
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    auto expect = parser.get()[http::field::expect];
    if (core::EqualFold(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(stream, cont, asio::use_awaitable);
    }
    // Carries on with the same parser and buffer, since the header read may already have pulled in
    // the start of the body.
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);

    const auto& msg = parser.get();
    TrapRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = msg.body();
    // The reply is taken before the request is recorded, so a test woken by WaitForRequests
    // already sees this reply gone from Pending(). Recording comes before writing, so a client
    // holding its response can count on the request being listed.
    TrapReply reply = NextReply();
    Record(std::move(req));

    if (reply.silent) {
      // Hold the connection, reading (and dropping) whatever comes, until the peer goes away or
      // the server stops.
      char sink[1024];
      for (;;) {
        // The loop ends by exception when the peer closes or resets, or by destruction of the
        // suspended coroutine in Stop.
        co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
    }

    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::server, "trap");
    // set replaces a field of the same name: a scripted Server header overrides "trap", and of two
    // equal names the last one wins.
    for (const auto& [k, v] : reply.headers)
      res.set(k, v);
    res.body() = reply.body;
    // Tells the client not to reuse the connection, since Serve doesn't read a second request.
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
  }

  asio::awaitable<void> Session(tcp::socket socket) {
    try {
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await Serve(stream);
        boost::system::error_code ec;
        // The response is already written, so an error here, such as a peer that closes without
        // finishing the TLS shutdown, is dropped.
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await Serve(socket);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
    } catch (const std::exception&) {
      // The peer went away, failed the handshake or sent garbage: nothing to answer.
    }
  }

  asio::awaitable<void> Session(unix_socket::socket socket) {
    try {
      co_await Serve(socket);
      boost::system::error_code ec;
      socket.shutdown(unix_socket::socket::shutdown_send, ec);
    } catch (const std::exception&) {
    }
  }

  // Each session is spawned rather than awaited, so one held open by a silent reply doesn't keep
  // others from being accepted. The coroutine keeps a reference to the acceptor, which therefore
  // has to stay in place until the thread has ended.
  template <class Acceptor>
  asio::awaitable<void> Accept(Acceptor& acceptor) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      // Counted before any TLS handshake, so connections that fail it or never send a request are
      // included.
      CountConnection();
      asio::co_spawn(acceptor.get_executor(), Session(std::move(socket)), asio::detached);
    }
  }
};

TrapServer::TrapServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrapServer::~TrapServer() {
  Stop();
}

// The listener is bound before the thread starts, so once this returns the port or socket path is
// known and clients can connect.
std::unique_ptr<TrapServer> TrapServer::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->default_reply = options.default_reply;
  impl->ioc = std::make_unique<asio::io_context>(1);

  switch (options.mode) {
    case Mode::Https: {
      if (options.cert_pem.empty() || options.key_pem.empty()) {
        throw std::invalid_argument("https trap needs a certificate and a key");
      }
      // Session decides between TLS and plain by whether this context exists; the listener itself
      // is the same, hence the fallthrough.
      impl->ssl.emplace(asio::ssl::context::tls_server);
      impl->ssl->use_certificate_chain(asio::buffer(options.cert_pem));
      impl->ssl->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
      [[fallthrough]];
    }
    case Mode::Http: {
      // Port 0 lets the kernel pick a free port, which is read back below for URL() and Port().
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      impl->tcp_acceptor.emplace(*impl->ioc, ep);
      impl->port = impl->tcp_acceptor->local_endpoint().port();
      asio::co_spawn(*impl->ioc, impl->Accept(*impl->tcp_acceptor), asio::detached);
      break;
    }
    case Mode::Unix: {
      impl->socket_path = options.socket_path;
      if (impl->socket_path.empty()) {
        // temp_dir is set only when the path is chosen here, so Stop never removes a directory the
        // caller supplied.
        impl->temp_dir = MakeTempDir("trap-sock-");
        impl->socket_path = impl->temp_dir + "/agent.sock";
      }
      ::unlink(impl->socket_path.c_str());
      // Binding fails if the path already exists, which is why a leftover socket file is unlinked
      // first.
      impl->unix_acceptor.emplace(*impl->ioc, unix_socket::endpoint(impl->socket_path));
      asio::co_spawn(*impl->ioc, impl->Accept(*impl->unix_acceptor), asio::detached);
      break;
    }
  }
  // The Impl stays at the same address when its unique_ptr moves into the TrapServer, so the
  // thread can keep this pointer. The accept coroutine is spawned before this point because run()
  // returns at once when it has no work.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc->run(); });
  return std::unique_ptr<TrapServer>(new TrapServer(std::move(impl)));
}

std::unique_ptr<TrapServer> TrapServer::StartHttp() {
  return Start(Options{});
}

std::unique_ptr<TrapServer> TrapServer::StartHttps(const TestPKI& pki) {
  Options o;
  o.mode = Mode::Https;
  o.cert_pem = pki.cert_pem();
  o.key_pem = pki.key_pem();
  return Start(std::move(o));
}

std::unique_ptr<TrapServer> TrapServer::StartUnix(std::string socket_path) {
  Options o;
  o.mode = Mode::Unix;
  o.socket_path = std::move(socket_path);
  return Start(std::move(o));
}

// May be called repeatedly; later calls return at the flag. Recorded requests stay readable
// afterwards.
void TrapServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->ioc->stop();
  // Once joined, no handler can be running, so the acceptors and sessions can be destroyed from
  // this thread.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->tcp_acceptor.reset();
  impl_->unix_acceptor.reset();
  // Destroying the io_context destroys the suspended sessions, closing their connections.
  impl_->ioc.reset();
  // Closing a Unix socket leaves its file behind, so it is removed by hand.
  if (!impl_->socket_path.empty()) ::unlink(impl_->socket_path.c_str());
  if (!impl_->temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->temp_dir, ec);
  }
  // Wakes any WaitForRequests still waiting, which then sees `stopped` and gives up early.
  impl_->cv.notify_all();
}

void TrapServer::Push(TrapReply reply, std::size_t times) {
  std::lock_guard lock(impl_->mu);
  for (std::size_t i = 0; i < times; ++i)
    impl_->script.push_back(reply);
}

// Replaces the whole script, dropping replies not yet used; Push adds to its end instead.
void TrapServer::SetScript(std::vector<TrapReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(std::make_move_iterator(replies.begin()),
                       std::make_move_iterator(replies.end()));
}

void TrapServer::SetDefault(TrapReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = std::move(reply);
}

std::size_t TrapServer::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->script.size();
}

std::string TrapServer::URL(std::string_view path_or_id, std::string_view host) const {
  switch (impl_->options.mode) {
    case Mode::Unix:
      return "http+unix://" + impl_->socket_path + "/write/" + std::string(path_or_id);
    case Mode::Https:
    case Mode::Http: {
      std::string h(host);
      if (h.find(':') != std::string::npos) h = "[" + h + "]";
      std::string path(path_or_id);
      if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
      return std::string(impl_->options.mode == Mode::Https ? "https://" : "http://") + h + ":" +
             std::to_string(impl_->port) + path;
    }
  }
  return {};
}

// Stays 0 in Unix mode, just as SocketPath() stays empty in the TCP modes.
std::uint16_t TrapServer::Port() const {
  return impl_->port;
}

const std::string& TrapServer::SocketPath() const {
  return impl_->socket_path;
}

TrapServer::Mode TrapServer::mode() const {
  return impl_->options.mode;
}

// Returns a copy made under the lock, so the caller's list doesn't change as more requests arrive.
std::vector<TrapRequest> TrapServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t TrapServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t TrapServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool TrapServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The wait also ends when the server stops, so the count is checked again to tell success from
  // an early end or a timeout. The lock is still held for that check.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return impl_->requests.size() >= n || impl_->stopped;
  }) && impl_->requests.size() >= n;
}

// Only the requests are dropped: WaitForRequests counts from zero again, while the connection
// count and the script carry on.
void TrapServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace glimpsor::support
