/*
 * Configures a libcurl easy handle from a trap and then drives the transfer, giving a socket trap
 * separate limits for writing the request and reading the response. Apply has to run before
 * Perform on the same handle: it picks the URL, socket and TLS options and registers the error
 * buffer that Perform later turns into its failure text. Perform steps a private multi handle and,
 * for a socket trap, works out a new deadline on each pass from the phase reached. Both return
 * nullopt on success and a reason otherwise.
 */
#include "lib/quorvantmetrics/checkmgr/curl_transport.hpp"

#include <algorithm>
#include <optional>

#include "lib/core/text.hpp"

namespace quorvantmetrics::checkmgr {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The path and query of a URL, as sent in the request line.
std::string Target(const boost::urls::url& u) {
  // An empty path becomes "/", since a request line needs a target. The fragment is left out, and
  // a URL ending in a bare "?" keeps that character.
  std::string out(u.encoded_path());
  if (out.empty()) out = "/";
  if (u.has_query()) {
    out.push_back('?');
    out.append(u.encoded_query());
  }
  return out;
}

// libcurl may leave the error buffer empty on some failures, so the generic text for the code is
// the fallback. Perform clears the buffer first, which keeps an earlier attempt's message out.
std::string CurlText(CURLcode rc, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace

CurlTransport::CurlTransport(Trap trap) : trap_(std::move(trap)) {}

// libcurl does not copy the list given to CURLOPT_CONNECT_TO, so it has to live as long as this
// object rather than end with Apply.
CurlTransport::~CurlTransport() {
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
}

Error CurlTransport::Apply(CURL* curl) {
  if (curl == nullptr) return std::string("no libcurl handle");
  errbuf_[0] = '\0';
  CURLcode rc = CURLE_OK;
  // Once an option is refused the later calls do nothing, so rc keeps the first error for the
  // check at the end. The value goes through C varargs, hence the exact long and pointer types
  // passed below.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf_.data());

  const std::string scheme = core::Lower(trap_.URL.scheme());
  if (trap_.IsSocket) {
    if (!trap_.SockTransport || trap_.SockTransport->SocketPath.empty()) {
      return std::string("socket trap without a socket file");
    }
    const SocketTransport& st = *trap_.SockTransport;
    // The trap's own host is dropped and its path and query kept. The connection goes to the
    // socket file, so st.Host merely fills the Host header.
    curl_url_ = "http://" + st.Host + Target(trap_.URL);
    set(CURLOPT_URL, curl_url_.c_str());
    set(CURLOPT_UNIX_SOCKET_PATH, st.SocketPath.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(st.ConnectTimeout.count()));
    // The agent is local: never route its requests through a proxy.
    set(CURLOPT_NOPROXY, "*");
  } else if (scheme == "http") {
    curl_url_ = std::string(trap_.URL.buffer());
    set(CURLOPT_URL, curl_url_.c_str());
  } else if (scheme == "https") {
    curl_url_ = std::string(trap_.URL.buffer());
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (trap_.TLS) {
      const TLSConfig& tls = *trap_.TLS;
      if (tls.RootCAs) {
        // Only these roots: no CA bundle file or directory next to them.
        curl_blob blob{};
        // The blob field is not const, but CURL_BLOB_COPY makes libcurl take its own copy, so the
        // roots are not written to.
        blob.data = const_cast<char*>(tls.RootCAs->data());
        blob.len = tls.RootCAs->size();
        blob.flags = CURL_BLOB_COPY;
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
      }
      // Host names compare without regard to case, so a ServerName differing just in capitals
      // leaves the URL as it is.
      const std::string host = core::Lower(trap_.URL.host_address());
      if (!tls.ServerName.empty() && core::Lower(tls.ServerName) != host) {
        // libcurl verifies the URL's host: name the server in the URL and connect to the real
        // address instead.
        boost::urls::url named = trap_.URL;
        named.set_host(tls.ServerName);
        const std::string port = trap_.URL.has_port() ? std::string(trap_.URL.port()) : "443";
        curl_url_ = std::string(named.buffer());
        // The form is host:port:connect-host:connect-port. URL host web1 on port 8443 with
        // ServerName broker gives "broker:8443:web1:8443". The encoded host keeps the brackets of
        // an IPv6 literal, whose colons would otherwise read as separators.
        std::string entry = std::string(named.encoded_host()) + ":" + port + ":" +
                            std::string(trap_.URL.encoded_host()) + ":" + port;
        if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
        connect_to_ = curl_slist_append(nullptr, entry.c_str());
        if (connect_to_ == nullptr) return std::string("out of memory");
        set(CURLOPT_CONNECT_TO, connect_to_);
      }
    }
    set(CURLOPT_URL, curl_url_.c_str());
  } else {
    return "unknown scheme (" + std::string(trap_.URL.scheme()) + ")";
  }
  if (rc != CURLE_OK) return "configuring libcurl: " + std::string(curl_easy_strerror(rc));
  return std::nullopt;
}

Error CurlTransport::Perform(CURL* curl) {
  if (curl == nullptr) return std::string("no libcurl handle");
  errbuf_[0] = '\0';
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::string("creating a libcurl multi handle failed");
  if (CURLMcode mc = curl_multi_add_handle(multi, curl); mc != CURLM_OK) {
    curl_multi_cleanup(multi);
    return "adding the transfer: " + std::string(curl_multi_strerror(mc));
  }

  const bool phases = trap_.IsSocket && trap_.SockTransport.has_value();
  // For http and https no deadline is applied here; the loop just wakes at least once a second
  // until libcurl ends the transfer.
  const SocketTransport st = phases ? *trap_.SockTransport : SocketTransport{};
  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> connected_at;
  std::optional<SteadyClock::time_point> written_at;

  Error result;
  bool done = false;
  while (!done) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      result = "running the transfer: " + std::string(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        done = true;
        if (msg->data.result != CURLE_OK) result = CurlText(msg->data.result, errbuf_.data());
      }
    }
    // Checked ahead of the deadline, so a transfer that finishes on this pass counts even if its
    // time has just run out.
    if (done) break;
    if (running == 0) {
      result = std::string("transfer ended without a result");
      break;
    }

    int wait_ms = 1000;
    if (phases) {
      const auto now = SteadyClock::now();
      if (!connected_at) {
        curl_off_t us = 0;
        if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &us) == CURLE_OK && us > 0) {
          connected_at = start + std::chrono::microseconds(us);
        }
      }
      if (!written_at) {
        curl_off_t sent = 0, total = -1;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // A body of known size is written once all its bytes are sent. Without one, a non-zero
        // pretransfer time marks the request as going out. A status received early also ends the
        // write phase.
        const bool body_sent = total > 0 ? sent >= total : pretransfer > 0;
        if (body_sent || status != 0) written_at = now;
      }
      // Until the connect time is known, the connect phase is taken at its limit, which curl
      // itself enforces.
      SteadyClock::time_point deadline;
      const char* what = nullptr;
      std::chrono::milliseconds limit{};
      if (written_at) {
        deadline = *written_at + st.ReadTimeout;
        what = "reading the response";
        limit = st.ReadTimeout;
      } else {
        // With a 100 ms ConnectTimeout and a 500 ms WriteTimeout the deadline is 600 ms after the
        // start; once the connection is known to have been made at 20 ms it moves to 520 ms.
        deadline = connected_at.value_or(start + st.ConnectTimeout) + st.WriteTimeout;
        what = "writing the request";
        limit = st.WriteTimeout;
      }
      if (now >= deadline) {
        result =
            "timed out " + std::string(what) + " after " + std::to_string(limit.count()) + " ms";
        break;
      }
      // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with zero and spinning.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    }
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
      result = "waiting for the transfer: " + std::string(curl_multi_strerror(mc));
      break;
    }
  }
  // Every way out of the loop comes through here. The easy handle is detached before the multi
  // handle goes, and stays the caller's, who can still query the response code.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace quorvantmetrics::checkmgr
