// PageServer: a plain HTTP/1.1 server on 127.0.0.1 (or another loopback address):<ephemeral port>
// that serves the pages a test configures, per path, with optional delays and responses that never
// complete. It answers every unknown path (favicon included) with 404. It runs on its own thread
// until destroyed; destroying it drops every connection, which also ends hanging responses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimpsor::support::pages {

struct Page {
  enum class Mode {
    Normal,     // answer after `delay`
    Hang,       // read the request, never answer
    StallBody,  // send the headers and the first half of the body, then never finish
  };
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::string location;  // a Location header, when not empty (for redirects)
  std::vector<std::pair<std::string, std::string>> headers;  // further response headers
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::Normal;
};

// One request as the server received it: method, target (path and query) and headers, their
// names in lower case.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;

  // The target without its query.
  std::string Path() const { return target.substr(0, target.find('?')); }
  // The header's value, "" when the request had none.
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class PageServer {
 public:
  // Listens on `host` (an IPv4 loopback address) at an ephemeral port.
  explicit PageServer(std::string host = "127.0.0.1");
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Serves `page` at `path` (the request target without its query string).
  void Set(const std::string& path, Page page);
  void SetHtml(const std::string& path, std::string html);

  std::uint16_t Port() const;
  // "http://<host>:<port>" followed by `path_and_query`.
  std::string Url(std::string_view path_and_query = "/") const;
  // Number of requests received for `path` so far.
  std::size_t Hits(const std::string& path) const;
  // The User-Agent header of each request received for `path` so far, in order ("" for none).
  std::vector<std::string> UserAgents(const std::string& path) const;
  // Answers each request for `path` with the page `answer` makes of it (on the server's thread).
  void Answer(const std::string& path, std::function<Page(const Received&)> answer);
  // Every request received for `path` so far, in order.
  std::vector<Received> Requests(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimpsor::support::pages
