// Submission of a packaged document to the trap: a PUT over libcurl with retries.
//
// One submission makes at most 4 attempts, each on a fresh connection (a new libcurl handle, no
// connection reuse), waiting 1 s, 2 s and 4 s between them. An attempt is retried when it got no
// response at all (connect, TLS or time-out failure) or a status of 500 and above; any other
// status ends the submission. Every wait and transfer ends early when the registry is destroyed.
//
// Each http or https attempt is bounded phase by phase (TransportTimeouts): TCP connect, TLS
// handshake, then the exchange up to the end of the response, so a trap that accepts the request
// and never answers cannot hold the registry's flush. Socket attempts use the agent transport's
// own time-outs.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"
#include "lib/quorvantmetrics/checkmgr/curl_transport.hpp"
#include "lib/quorvantmetrics/quorvantmetrics.hpp"

namespace quorvantmetrics {
namespace {

using core::Context;
using SteadyClock = std::chrono::steady_clock;

constexpr int kAttempts = 4;
constexpr std::chrono::seconds kRetryWaitMin{1};
constexpr std::chrono::seconds kRetryWaitMax{5};
constexpr const char* kMethod = "PUT";
constexpr const char* kCanceled = "context canceled";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Seconds(std::chrono::milliseconds d) {
  return core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Hosts never sent through a proxy: what the environment lists, plus loopback, which a proxy
// elsewhere could not reach anyway.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct CurlList {
  curl_slist* l = nullptr;
  ~CurlList() {
    if (l != nullptr) curl_slist_free_all(l);
  }
  bool Append(const char* s) {
    curl_slist* n = curl_slist_append(l, s);
    if (n == nullptr) return false;
    l = n;
    return true;
  }
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Ends a socket attempt once the registry is going away. (The socket transport times its own
// phases; http and https attempts run in RunTransfer, which watches the registry itself.)
int OnProgress(void* life, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(life)->Done() ? 1 : 0;
}

std::chrono::microseconds InfoTime(CURL* h, CURLINFO what) {
  curl_off_t us = 0;
  if (curl_easy_getinfo(h, what, &us) != CURLE_OK) return std::chrono::microseconds(0);
  return std::chrono::microseconds(us);
}

// The sockets libcurl opens for a transfer, so the connect phase can be told apart from the TLS
// handshake: libcurl reports neither the moment the TCP connection is up nor calls back while
// its handshake waits.
struct Sockets {
  std::vector<curl_socket_t> fds;
  bool AnyConnected() const {
    for (curl_socket_t fd : fds) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
    }
    return false;
  }
};

curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD) static_cast<Sockets*>(p)->fds.push_back(fd);
  return fd;
}

int CloseSocket(void* p, curl_socket_t fd) {
  auto& fds = static_cast<Sockets*>(p)->fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
  return close(fd);
}

// Runs an http or https transfer on a multi handle of its own (so its connection is never shared)
// and enforces the phase time-outs libcurl has no option for: the TCP connect, then for https the
// TLS handshake, then the exchange from the usable connection to the end of the response. Ends at
// once when `life` ends. Returns why no response was had, or nullopt.
Error RunTransfer(CURL* h, bool tls, const TransportTimeouts& t, const Context& life) {
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Sockets sockets;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::string("creating a libcurl multi handle failed");
  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
    curl_multi_cleanup(multi);
    return "adding the transfer: " + std::string(curl_multi_strerror(mc));
  }
  // Wakes the poll below when the registry goes away.
  auto reg = life.OnDone([multi] { curl_multi_wakeup(multi); });

  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> connected;  // when the TCP connection was seen up
  Error result;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      result = "running the transfer: " + std::string(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != h) continue;
      done = true;
      if (CURLcode rc = msg->data.result; rc != CURLE_OK) {
        result = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      }
    }
    if (done) break;
    if (life.Done()) {
      result = kCanceled;
      break;
    }
    if (running == 0) {
      result = std::string("transfer ended without a result");
      break;
    }

    // The deadline of the phase the transfer is in.
    const auto now = SteadyClock::now();
    if (!connected && sockets.AnyConnected()) connected = now;
    const auto established = InfoTime(h, CURLINFO_APPCONNECT_TIME_T);
    SteadyClock::time_point deadline;
    std::string expired;
    if (!connected) {
      deadline = start + t.Connect;
      expired = "connect timeout (" + Seconds(t.Connect) + ")";
    } else if (tls && established.count() == 0) {
      deadline = *connected + t.TLSHandshake;
      expired = "TLS handshake timeout (" + Seconds(t.TLSHandshake) + ")";
    } else {
      deadline = (tls ? start + established : *connected) + t.Response;
      expired = "no complete response within " + Seconds(t.Response) + " after connecting";
    }
    if (now >= deadline) {
      result = expired;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      result = "waiting for the transfer: " + std::string(curl_multi_strerror(mc));
      break;
    }
  }
  life.Unregister(reg);
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

// What one attempt produced: a response (possibly with a body that could not be read to its end)
// or only the reason there was none.
struct Response {
  long status = 0;
  std::string body;
  Error body_err;
};
struct AttemptResult {
  std::optional<Response> resp;
  std::string err;
};

AttemptResult Attempt(const checkmgr::Trap& trap, const std::string& payload,
                      const TransportTimeouts& timeouts, const Context& life) {
  CurlEasy easy;
  if (easy.h == nullptr) return {std::nullopt, "creating a libcurl handle failed"};
  checkmgr::CurlTransport transport(trap);
  if (Error err = transport.Apply(easy.h)) return {std::nullopt, *err};

  CurlList headers;
  // An empty "Expect:" keeps libcurl from waiting for a "100 Continue" before the body.
  if (!headers.Append("Content-Type: application/json") ||
      !headers.Append("Accept: application/json") || !headers.Append("Expect:")) {
    return {std::nullopt, "out of memory"};
  }
  const bool socket = trap.IsSocket;
  const bool tls = !socket && core::Lower(trap.URL.scheme()) == "https";
  const std::string no_proxy = NoProxyList();
  std::string body;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.h, opt, value);
  };
  set(CURLOPT_CUSTOMREQUEST, kMethod);
  set(CURLOPT_POSTFIELDS, payload.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  set(CURLOPT_HTTPHEADER, headers.l);
  set(CURLOPT_WRITEFUNCTION, &CollectBody);
  set(CURLOPT_WRITEDATA, &body);
  set(CURLOPT_NOSIGNAL, 1L);
  // Every attempt on a connection of its own.
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  if (socket) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
    set(CURLOPT_XFERINFODATA, const_cast<Context*>(&life));
  } else {
    // libcurl takes the proxy from http_proxy, HTTPS_PROXY / https_proxy and ALL_PROXY.
    set(CURLOPT_NOPROXY, no_proxy.c_str());
    // A backstop only: RunTransfer times the connect and the TLS handshake separately.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((timeouts.Connect + timeouts.TLSHandshake).count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    const long keepalive_s =
        std::max<long>(1, static_cast<long>((timeouts.KeepAlive.count() + 999) / 1000));
    set(CURLOPT_TCP_KEEPIDLE, keepalive_s);
    set(CURLOPT_TCP_KEEPINTVL, keepalive_s);
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  }
  if (rc != CURLE_OK) {
    return {std::nullopt, "configuring libcurl: " + std::string(curl_easy_strerror(rc))};
  }

  Error err = socket ? transport.Perform(easy.h) : RunTransfer(easy.h, tls, timeouts, life);
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  if (err) {
    std::string why = socket && life.Done() ? std::string(kCanceled) : *err;
    // The status line arrived, the rest did not: a response whose body could not be read.
    if (status > 0) return {Response{status, std::move(body), why}, ""};
    return {std::nullopt, why};
  }
  return {Response{status, std::move(body), std::nullopt}, ""};
}

// The "stats" member of a 200 answer, cut to an integer; nullopt when it is not a number.
std::optional<std::int64_t> StatsCount(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("stats");
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double d = std::trunc(it->get<double>());
  if (!(d > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(d < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

}  // namespace

void QuorvantMetrics::Submit(const Metrics& m,
                             const std::vector<checkmgr::CheckBundleMetric>& new_metrics) {
  if (!check_->IsReady()) {
    log_->Printf("check not ready, skipping metric submission");
    return;
  }
  check_->UpdateCheck(new_metrics);
  auto [payload, perr] = Encode(m);
  if (perr) {
    log_->Printf("error preparing metrics %s", perr->c_str());
    return;
  }
  auto [count, err] = TrapCall(payload);
  if (err) {
    log_->Printf("error sending metrics - %s\n", err->c_str());
    return;
  }
  if (count == -1) count = static_cast<std::int64_t>(m.size());
  if (debug_) log_->Printf("%lld stats sent\n", static_cast<long long>(count));
}

std::pair<std::int64_t, Error> QuorvantMetrics::TrapCall(const std::string& payload) {
  GlobalInit();
  auto [trap, terr] = check_->GetSubmissionURL();
  if (terr) return {0, checkmgr::Wrap("trap call", *terr)};

  const std::string scheme = core::Lower(trap.URL.scheme());
  if (scheme != "https" && scheme != "http") {
    if (!trap.IsSocket) {
      return {0, "unknown scheme (" + std::string(trap.URL.scheme()) + "), skipping submission"};
    }
    log_->Printf("using socket transport\n");
  }
  // Only scheme, host and port: the path and query may carry the trap's token.
  const std::string url = checkmgr::URLForLog(trap.URL.buffer());

  // The retrying client. Its own log lines are written only in debug mode.
  auto debugf = [this](const char* format, auto... args) {
    if (debug_) log_->Printf(format, args...);
  };
  debugf("[DEBUG] %s %s", kMethod, url.c_str());
  std::optional<std::string> last_http_error;
  std::optional<Response> resp;
  for (int attempt = 0;; ++attempt) {
    AttemptResult r = Attempt(trap, payload, timeouts_, life_);
    if (!r.resp) debugf("[ERR] %s %s request failed: %s", kMethod, url.c_str(), r.err.c_str());

    // The retry decision.
    if (life_.Done()) return {0, checkmgr::Wrap("trap call", kCanceled)};
    if (!r.resp) {
      last_http_error = r.err;
    } else if (r.resp->status == 0 || r.resp->status >= 500) {
      last_http_error = r.resp->body_err ? "- last HTTP error: " + std::to_string(r.resp->status) +
                                               " " + *r.resp->body_err
                                         : "- last HTTP error: " + std::to_string(r.resp->status) +
                                               " " + checkmgr::BodyForLog(r.resp->body);
    } else {
      resp = std::move(r.resp);
      break;
    }

    const int left = kAttempts - 1 - attempt;
    if (left <= 0) {
      std::string gave_up = std::string(kMethod) + " " + url + " giving up after " +
                            std::to_string(kAttempts) + " attempts";
      if (last_http_error) return {0, "submitting: " + gave_up + " " + *last_http_error};
      return {0, checkmgr::Wrap("trap call", gave_up)};
    }
    const auto wait =
        std::min<std::chrono::milliseconds>(kRetryWaitMin * (1 << attempt), kRetryWaitMax);
    std::string desc = std::string(kMethod) + " " + url;
    if (r.resp) desc += " (status: " + std::to_string(r.resp->status) + ")";
    debugf("[DEBUG] %s: retrying in %s (%d left)", desc.c_str(), Seconds(wait).c_str(), left);
    if (life_.WaitFor(wait)) return {0, checkmgr::Wrap("trap call", kCanceled)};
  }

  if (resp->status == 204) return {-1, std::nullopt};
  if (resp->body_err)
    log_->Printf("error reading body, proceeding - %s\n", resp->body_err->c_str());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(resp->body);
    if (!doc.is_object()) throw std::invalid_argument("not a JSON object");
  } catch (const std::exception& e) {
    log_->Printf("error parsing body, proceeding - %s (%s)\n", e.what(),
                 checkmgr::BodyForLog(resp->body).c_str());
    doc = nlohmann::json::object();
  }
  if (resp->status == 200) {
    if (auto count = StatsCount(doc)) return {*count, std::nullopt};
    return {0, "error, bad response data type (not numeric)"};
  }
  return {0, "bad response code: " + std::to_string(resp->status)};
}

}  // namespace quorvantmetrics
