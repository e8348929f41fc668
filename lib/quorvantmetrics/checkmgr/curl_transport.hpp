// Applies a Trap to a libcurl easy handle, and runs the transfer with the trap's time-outs.
//
// Typical use for one attempt of a submission:
//
//   CurlTransport transport(trap);
//   CURL* h = curl_easy_init();
//   if (auto err = transport.Apply(h)) { ... }
//   curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");   // method, headers, body, proxy and the
//   ...                                                  // http/https time-outs are the caller's
//   if (auto err = transport.Perform(h)) { ... }          // err: why no response was had
//   long status = 0; curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
//
// The transport must outlive the transfer (libcurl keeps pointers to lists it owns).
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <string>

#include "lib/quorvantmetrics/checkmgr/checkmgr.hpp"

namespace quorvantmetrics::checkmgr {

class CurlTransport {
 public:
  explicit CurlTransport(Trap trap);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sets on `curl`:
  //   - CURLOPT_URL: the trap URL; for a socket trap http://quorvant-agent/write/<id>;
  //   - socket trap: CURLOPT_UNIX_SOCKET_PATH, CURLOPT_CONNECTTIMEOUT_MS (100 ms), no proxy;
  //   - https with TLS settings: the only trusted roots (CURLOPT_CAINFO_BLOB, no CA file or path)
  //     or the system's, and, when ServerName differs from the URL's host, the URL's host replaced
  //     by ServerName with CURLOPT_CONNECT_TO to the real host, so that name is verified and sent
  //     as SNI (and as the Host header); peer and host verification always on;
  //   - CURLOPT_ERRORBUFFER (an internal buffer: do not replace it).
  // Fails when the trap's scheme is neither http, https nor a socket trap ("unknown scheme (<s>)")
  // or libcurl refuses an option.
  Error Apply(CURL* curl);

  // Runs the transfer (like curl_easy_perform, in a private multi handle so the connection is never
  // reused). For a socket trap it also ends the attempt when writing the request takes longer than
  // WriteTimeout after connecting, or reading the response longer than ReadTimeout after the
  // request was written. nullopt when a response was read; otherwise the reason, such as "Failed to
  // connect to ... " (libcurl's text) or "timed out reading the response after 1000 ms".
  // Send an empty "Expect:" header with a body: for "Expect: 100-continue" libcurl holds the body
  // back for up to 1 s, which for a socket trap counts against WriteTimeout.
  Error Perform(CURL* curl);

  const Trap& trap() const { return trap_; }
  // The URL handed to libcurl.
  const std::string& curl_url() const { return curl_url_; }

 private:
  Trap trap_;
  std::string curl_url_;
  curl_slist* connect_to_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
};

}  // namespace quorvantmetrics::checkmgr
