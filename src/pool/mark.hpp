// The mark of the pool's browsers: every browser the pool launches introduces itself with its
// default user agent followed by a product token that carries a random value made once per process
// (SelfMark), so that every request it makes, whoever in the browser makes it (a page, a frame, a
// dedicated, shared or service worker, the browser itself on a page's behalf), carries the mark in
// its User-Agent header. Pages cannot change that header (Chromium ignores a User-Agent a script
// sets on fetch or XMLHttpRequest), and proxies and load balancers pass it on unchanged. The image
// endpoint refuses a request that carries the mark: a page the service is capturing led one of its
// browsers there, and a capture it queued would wait for the very worker running that page.
//
// What the mark is not: a secret from the pages captured. They read it in navigator.userAgent and
// their servers receive it, as they would any header; knowing it only lets a request be refused.
// It is never logged. Each process has its own: instances behind one load balancer do not
// recognise each other's browsers (a page that leads one instance to another takes a worker there).
// The mark rides on the browser's launch switch: a user agent set over DevTools for a page
// (Emulation.setUserAgentOverride) replaces it for that page's requests, so the one a capture asks
// for is always set with the mark added (MarkedUserAgent).
#pragma once

#include <string>
#include <string_view>

namespace glimpsor::pool {

// This process's mark: 32 lowercase hexadecimal digits from the kernel's random source, made on
// first use (the pool makes it when it is created) and the same for the process's lifetime.
const std::string& SelfMark();

// `user_agent` (a browser's default) with this process's mark added as one more product token.
std::string MarkedUserAgent(const std::string& user_agent);

// Whether a request whose User-Agent header is `user_agent` comes from one of this process's
// browsers.
bool FromOwnBrowser(std::string_view user_agent);

}  // namespace glimpsor::pool
