// The route table: which endpoint answers which method and path, as data.
//
// Adding an endpoint is a row in the table (routes.cpp), the endpoint function (endpoints.hpp) and
// its test (tests/src/server/chain_test.cpp). A Router builds each row's middleware chain once,
// when it is made (the server makes its router when it starts to serve), and from then on only
// looks requests up; a request no row answers gets NotFound behind the header handler alone.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/server/endpoints.hpp"
#include "src/server/http.hpp"
#include "src/server/middleware.hpp"
#include "src/server/service.hpp"

namespace glimpsor::server {

// One row: a method, the paths it answers (exact, after percent-decoding), the operation that
// names the metrics and spans of its requests, the endpoint, whether the route asks for an
// access token (only when tokens are set; middleware.hpp) and whether it answers requests for
// any host (only the health checks, which reach a replica by its address).
struct Route {
  std::string_view method;
  std::vector<std::string_view> paths;
  std::string_view operation;
  Endpoint endpoint;
  Access access = Access::Open;
  Reach reach = Reach::Named;
  Body body = Body::Small;
};

// Every route the service answers.
const std::vector<Route>& Routes();

// The largest body a request for `method` and `path` may carry: GLIMPSOR_MAX_REQUEST_BODY on a
// route that takes a capture body, else kBodyLimit (transport.hpp).
std::size_t BodyLimit(const config::Settings& settings, std::string_view method,
                      std::string_view path);

// The chains of every route of `Routes()` for one service. Immutable once built, so requests on
// any thread share it; the service must outlive it.
class Router {
 public:
  explicit Router(Service& svc);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Runs the chain of the route for the request's method and path (an exact path first, then the
  // method's "*" row), or the not-found chain.
  asio::awaitable<void> Handle(ResponseWriter& w, Request r) const;

 private:
  const Handler& Find(const std::string& method, const std::string& path) const;

  // The chains by "<method> <path>" ("<method> *" for every path of a method).
  std::unordered_map<std::string, Handler> chains_;
  Handler not_found_;
};

}  // namespace glimpsor::server
