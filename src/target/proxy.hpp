// Proxy: a SOCKS5 proxy on 127.0.0.1 that holds every connection a browser makes to the target
// rule.
//
// A browser launched with BrowserSwitches sends each of its TCP connections (pages, redirects,
// frames, subresources, fetches, WebSockets, and those of its dedicated, shared and service
// workers) through the proxy as a SOCKS5 CONNECT. For each CONNECT the proxy reads the rule afresh,
// judges the host and port as the request guard judges a page's subresource (by name, then by every
// address the name resolves to; never this machine at one of the service's own ports) and connects
// only to one of the very addresses it judged. A refusal is answered with SOCKS reply 2
// ("connection not allowed by ruleset"), reported through `refused` and the connection closed; an
// allowed connection relays bytes both ways (a side that stops sending is passed on as a
// half-close).
//
// What this closes: the browser never resolves a name itself (SOCKS5 hands the proxy the name), so
// the address connected to is always one the check saw, and a name whose answers change between
// two lookups (DNS rebinding) gets no second lookup to exploit. WebSockets, which the browser's
// request interception never pauses, pass through here like every other connection. UDP cannot
// pass a CONNECT, so it must not leave the browser at all: with the switches WebRTC sends none
// outside the proxy, and the browser uses no QUIC (HTTP/3, WebTransport) around its proxy.
//
// Protocol (RFC 1928): only the "no authentication" method (any other offer gets method 0xFF),
// only CONNECT (BIND and UDP ASSOCIATE get reply 7), address types IPv4, domain name and IPv6
// (another gets reply 8). A malformed greeting or request is closed without a reply. A name that
// does not resolve, or that no resolver would read as it is judged (empty, or with blanks, control
// or non-ASCII bytes), gets reply 4; a failed connect gets the reply that matches its error.
//
// Every wait is bounded: the greeting and request must arrive within `handshake_limit`, the name
// lookup (resolver.hpp) and connect must finish within `connect_limit`, and Close ends every
// connection. A relay ends when both sides have closed, `half_close_limit` after the first side
// closed (a peer that never closes its side cannot hold the other open), or when no byte has passed
// either way for `idle_limit`; ending it closes both sockets. At most `max_relays` CONNECTs are
// served at once (connecting or relaying); one more is answered with reply 1 (general failure) and
// closed, so the browsers can never hold more than that many upstream connections. All of the
// proxy's work runs on one thread of its own; `rule` and `refused` are called on it and must not
// block for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/target/target.hpp"

namespace glimpsor::target {

// The switches that send every connection of a browser through the proxy listening on `port` of
// 127.0.0.1 (loopback destinations included) and keep WebRTC from sending UDP outside it; none
// when `rule` restricts nothing, so that an open rule launches browsers exactly as before.
std::vector<std::string> BrowserSwitches(const Rule& rule, std::uint16_t port);

class Proxy {
 public:
  struct Options {
    // The rule each CONNECT is judged by, read once per connection; without it, an open rule
    // that knows none of the service's ports.
    std::function<Rule()> rule;
    // Called for each refused CONNECT with the host as the client named it and the port.
    std::function<void(const std::string& host, std::uint16_t port)> refused;
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    // A relay with no byte either way for this long ends (the pool sets GLIMPSOR_CHROMIUM_TIMEOUT:
    // no capture waits on a connection for longer).
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(30);
    // A relay one side of which has closed ends this long after, whatever the other side does.
    std::chrono::steady_clock::duration half_close_limit = std::chrono::seconds(10);
    std::size_t max_relays = 512;
  };

  // Listens on 127.0.0.1 at a port the kernel chooses and starts serving. Fails when the socket
  // or the thread cannot be had; a started proxy is never null.
  static errors::Result<std::unique_ptr<Proxy>> Start(Options options);

  ~Proxy();  // Close()
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::uint16_t Port() const { return port_; }

  // Stops listening, ends every connection and waits for the proxy's thread. A name lookup in
  // progress is abandoned at once. Idempotent.
  void Close();

 private:
  struct Impl;
  explicit Proxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace glimpsor::target
