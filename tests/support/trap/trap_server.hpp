// A scriptable metrics trap for tests: an in-process HTTP/1.1 server that records every request and
// answers from a queue of scripted replies.
//
// Three transports:
//   - Mode::Http:  http on 127.0.0.1:<ephemeral port>;
//   - Mode::Https: https on 127.0.0.1:<ephemeral port> with a certificate the test supplies (see
//                  TestPKI, which makes a CA and a server certificate at run time);
//   - Mode::Unix:  plain HTTP on a Unix socket, like the local metrics agent.
//
// Each request is answered by the next scripted Reply; when the script is empty, by the default
// reply (204 unless set). A Reply with `silent` set reads the request and never answers: the
// connection is held open until the client gives up or the server stops. Requests with "Expect:
// 100-continue" get their "100 Continue" before the body is read. Connections are closed after each
// response.
//
// Everything runs on one internal thread; Stop() (or the destructor) closes every connection and
// joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimpsor::support {

struct TrapReply {
  int status = 204;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  bool silent = false;  // accept and read the request, never answer

  static TrapReply Status(int status, std::string body = {});
  static TrapReply Json(int status, std::string json_body);  // adds Content-Type: application/json
  static TrapReply Silent();
};

struct TrapRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A CA and a server certificate signed by it, made with the openssl command-line tool in a fresh
// temporary directory (removed when the object dies). Nothing is committed or reused across runs.
class TestPKI {
 public:
  // `names`: DNS names and IP addresses the server certificate carries (default localhost and
  // 127.0.0.1). Throws std::runtime_error when openssl fails.
  static std::shared_ptr<TestPKI> Generate(std::vector<std::string> names = {"localhost",
                                                                             "127.0.0.1"});
  ~TestPKI();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_pem() const { return cert_pem_; }  // server certificate
  const std::string& key_pem() const { return key_pem_; }    // server private key
  const std::string& dir() const { return dir_; }            // ca.pem, server.pem, server.key

 private:
  TestPKI() = default;
  std::string dir_, ca_pem_, cert_pem_, key_pem_;
};

class TrapServer {
 public:
  enum class Mode { Http, Https, Unix };

  struct Options {
    Mode mode = Mode::Http;
    std::string cert_pem;     // Https: server certificate (chain) in PEM
    std::string key_pem;      // Https: its private key in PEM
    std::string socket_path;  // Unix: where to listen; empty: a fresh path in a temporary dir
    TrapReply default_reply;  // used when the script is empty
  };

  // Listens and starts serving. Throws std::runtime_error when it cannot.
  static std::unique_ptr<TrapServer> Start(Options options);
  static std::unique_ptr<TrapServer> StartHttp();
  static std::unique_ptr<TrapServer> StartHttps(const TestPKI& pki);
  static std::unique_ptr<TrapServer> StartUnix(std::string socket_path = {});

  ~TrapServer();
  TrapServer(const TrapServer&) = delete;
  TrapServer& operator=(const TrapServer&) = delete;

  // Closes the listener and every connection, and joins the server thread. Idempotent.
  void Stop();

  // Script: replies are used in order, one per request.
  void Push(TrapReply reply, std::size_t times = 1);
  void SetScript(std::vector<TrapReply> replies);  // replaces the queue
  void SetDefault(TrapReply reply);
  std::size_t Pending() const;  // scripted replies not used yet

  // "http://127.0.0.1:<port><path>", "https://<host>:<port><path>" (host defaults to 127.0.0.1), or
  // for Mode::Unix "http+unix://<socket path>/write/<id>" (path_or_id is the id).
  std::string URL(std::string_view path_or_id = "/", std::string_view host = "127.0.0.1") const;
  std::uint16_t Port() const;             // 0 for Mode::Unix
  const std::string& SocketPath() const;  // empty unless Mode::Unix
  Mode mode() const;

  std::vector<TrapRequest> Requests() const;
  std::size_t RequestCount() const;
  std::size_t ConnectionCount() const;  // connections accepted so far
  // Waits until at least `n` requests were read completely; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  struct Impl;

 private:
  explicit TrapServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::support
