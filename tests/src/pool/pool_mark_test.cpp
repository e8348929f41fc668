// The mark of the pool's browsers, with real Chromium in each capture mode: every request a page
// leads the browser to make carries it in its User-Agent header: the page and its image, a frame
// from another origin and its fetch, a fetch that sets a User-Agent of its own, a dedicated worker,
// a shared worker and a service worker, their scripts and their fetches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pool/mark.hpp"
#include "tests/src/pool/real_pool.hpp"

namespace glimpsor::pool::testing {
namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// The paths each capture of the marked page leads its browser to ask for, on the page's server
// and on the frame's.
const char* const kPagePaths[] = {
    "/m/graph",     "/m/img",        "/m/override", "/m/dedicated.js", "/m/dedicated-get",
    "/m/shared.js", "/m/shared-get", "/m/sw.js",    "/m/sw-get",
};
const char* const kFramePaths[] = {"/m/frame", "/m/frame-get"};

TEST_P(RealPool, EveryRequestOfAPageAndItsWorkersCarriesTheMark) {
  pages::PageServer other("127.0.0.2");
  other.SetHtml("/m/frame",
                "<html><body>frame<script>fetch('/m/frame-get').finally(() => "
                "parent.postMessage('frame', '*'))</script></body></html>");
  const auto script = [](std::string body) {
    pages::Page p;
    p.content_type = "text/javascript";
    p.body = std::move(body);
    return p;
  };
  server_.Set("/m/dedicated.js",
              script("fetch('/m/dedicated-get').finally(() => postMessage('dedicated'));"));
  server_.Set("/m/shared.js", script("onconnect = (e) => { const port = e.ports[0]; "
                                     "fetch('/m/shared-get').finally(() => "
                                     "port.postMessage('shared')); };"));
  server_.Set("/m/sw.js", script("addEventListener('install', (e) => "
                                 "e.waitUntil(fetch('/m/sw-get').catch(() => {})));"));
  // The flag is set once all five have reported.
  server_.SetHtml(
      "/m/graph",
      AppPage("graphs", 100, 100,
              "let left = 5; const done = () => { if (--left === 0) "
              "Quorvant.graphs.rendered = true; };"
              "addEventListener('message', done);"
              "fetch('/m/override', {headers: {'User-Agent': 'a page of its own'}}).finally(done);"
              "new Worker('/m/dedicated.js').onmessage = done;"
              "const shared = new SharedWorker('/m/shared.js');"
              "shared.port.onmessage = done; shared.port.start();"
              "navigator.serviceWorker.register('/m/sw.js')"
              ".then(() => navigator.serviceWorker.ready).finally(done);") +
          "<img src='/m/img'><iframe src='" + other.Url("/m/frame") + "'></iframe>");
  Start(1);
  ExpectImage(Capture(server_.Url("/m/graph")), "the marked page");

  auto check = [](const pages::PageServer& s, const char* path) {
    const std::vector<std::string> agents = s.UserAgents(path);
    EXPECT_FALSE(agents.empty()) << path << " was never asked for";
    for (const auto& ua : agents) {
      EXPECT_TRUE(FromOwnBrowser(ua)) << path << ": " << ua;
      EXPECT_NE(ua.find("HeadlessChrome/"), std::string::npos) << path << ": " << ua;
    }
  };
  for (const char* path : kPagePaths)
    check(server_, path);
  for (const char* path : kFramePaths)
    check(other, path);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealPool, kAllModes, ModeParamName);

}  // namespace
}  // namespace glimpsor::pool::testing
