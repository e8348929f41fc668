// The built binary with two workers under the open policy, alone and behind Debian's nginx with the
// shipped configuration: pages whose shared worker, service worker or own fetch asks the service
// (directly, or through nginx, where no port of the service's shows) to capture that same page
// again. The request guard pauses neither a worker's requests nor those to nginx; the mark their
// browser puts in every User-Agent header has the image endpoint refuse each nested request at
// once with 400, so each outer capture is answered with its picture and both workers stay free.
// Without it, the first nested capture took the second worker, the next one waited for a worker
// that never came, and the outer capture failed at its time limit. Once the service has stopped,
// nothing of its browsers is left under its home or temporary directory.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using Json = nlohmann::json;

// Debian's nginx on loopback with the shipped configuration (deploy/nginx/glimpsor.conf), every
// upstream the one service, in one process of its own that is ended by its pid.
class Nginx {
 public:
  Nginx(std::uint16_t listen, std::uint16_t upstream) {
    char tmpl[] = "/tmp/glimpsor-nginx-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::ifstream shipped(GLIMPSOR_SOURCE_DIR "/deploy/nginx/glimpsor.conf");
    std::stringstream text;
    text << shipped.rdbuf();
    std::string conf = std::regex_replace(text.str(), std::regex("127\\.0\\.0\\.1:15080"),
                                          "127.0.0.1:" + std::to_string(listen));
    conf = std::regex_replace(conf, std::regex("127\\.0\\.0\\.1:1508[123]"),
                              "127.0.0.1:" + std::to_string(upstream));
    const std::string d = dir_.string();
    conf = std::regex_replace(conf, std::regex("/var/lib/nginx/glimpsor"), d + "/cache");
    std::ofstream(dir_ / "glimpsor.conf") << conf;
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n  include " << d << "/glimpsor.conf;\n}\n";
    std::string exe = "/usr/sbin/nginx", prefix = d, config = d + "/nginx.conf",
                errors = d + "/error.log";
    std::string p = "-p", c = "-c", e = "-e";
    char* argv[] = {exe.data(),    p.data(), prefix.data(), c.data(),
                    config.data(), e.data(), errors.data(), nullptr};
    char* envp[] = {nullptr};
    if (int rc = ::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp); rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "unable to start nginx: " << std::strerror(rc);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string ErrorLog() const {
    std::ifstream in(dir_ / "error.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// A page whose worker of `kind` ("shared" or "service"), or whose own fetch ("fetch"), asks for
// `nested` and reports the answer's status to `report` + status; the body shows once it has.
std::string NestingPage(const std::string& kind, const std::string& nested,
                        const std::string& report) {
  const std::string query = "'?nested=' + encodeURIComponent(" + Json(nested).dump() +
                            ") + '&report=' + encodeURIComponent(" + Json(report).dump() + ")";
  std::string script;
  if (kind == "shared") {
    script = "const w = new SharedWorker('/w/shared.js' + " + query +
             "); w.port.onmessage = show; w.port.start();";
  } else if (kind == "service") {
    script = "navigator.serviceWorker.register('/w/service.js' + " + query +
             ").then(() => navigator.serviceWorker.ready).finally(show);";
  } else {
    script = "fetch(" + Json(nested).dump() +
             ").then((r) => r.status, () => 0).then((s) => fetch(" + Json(report).dump() +
             " + s)).finally(show);";
  }
  return "<html><body style='display:none'><p>" + kind +
         "</p><script>const show = () => document.body.style.display = 'block';" + script +
         "</script></body></html>";
}

TEST(SelfMark, PagesThatLeadTheirWorkersOrABalancerToTheServiceAreAnsweredAtOnce) {
  ASSERT_EQ(::access("/usr/sbin/nginx", X_OK), 0) << "scripts/setup installs nginx-light";
  support::pages::PageServer pages;
  pages.SetHtml("/plain", "<html><body><p>plain</p></body></html>");
  const auto script = [](std::string body) {
    support::pages::Page p;
    p.content_type = "text/javascript";
    p.body = std::move(body);
    return p;
  };
  const std::string ask =
      "const q = new URLSearchParams(location.search);"
      "const ask = () => fetch(q.get('nested')).then((r) => r.status, () => 0)"
      ".then((s) => fetch(q.get('report') + s).then(() => s));";
  pages.Set("/w/shared.js", script(ask + "onconnect = (e) => { const port = e.ports[0]; "
                                         "ask().finally(() => port.postMessage('done')); };"));
  pages.Set("/w/service.js",
            script(ask + "addEventListener('install', (e) => e.waitUntil(ask()));"));

  const std::uint16_t port = testing::FreePort();
  std::uint16_t lb_port = testing::FreePort();
  while (lb_port == port)
    lb_port = testing::FreePort();
  // A home of the service's own, which its browsers must leave as they found it: empty.
  char home_tmpl[] = "/tmp/glimpsor-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home_tmpl), nullptr);
  const std::filesystem::path home = home_tmpl;
  e2e::Binary g({{"HOME", home.string()},
                 {"GLIMPSOR_SERVER_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                 {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
                 {"GLIMPSOR_RILL_PORT", std::to_string(testing::FreePort())},
                 {"GLIMPSOR_WORKERS", "2"},
                 // Long enough for any capture here; a nested capture waiting for a worker would
                 // show as a failed outer capture rather than hang the test.
                 {"GLIMPSOR_SERVER_TIMEOUT", "45s"},
                 {"GLIMPSOR_CHROMIUM_TIMEOUT", "40s"}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();
  Nginx lb(lb_port, port);
  const std::string service = "http://127.0.0.1:" + std::to_string(port);
  const std::string balancer = "http://127.0.0.1:" + std::to_string(lb_port);
  ASSERT_TRUE(testing::Eventually([&] { return testing::Get(balancer + "/health").status == 200; }))
      << lb.ErrorLog();

  std::size_t requests = 0;
  auto capture = [&](const std::string& front, const std::string& page) {
    ++requests;
    testing::HttpRequest req;
    req.url = front + "/?url=" + page;
    req.timeout = std::chrono::seconds(120);
    return testing::Send(req);
  };
  struct Case {
    const char* name;
    const char* kind;
    bool through_balancer;  // the nested request goes through nginx, else to the service's port
  };
  const Case cases[] = {
      {"shared-direct", "shared", false},  {"service-direct", "service", false},
      {"shared-balanced", "shared", true}, {"service-balanced", "service", true},
      {"fetch-balanced", "fetch", true},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/w/") + c.name;
    const std::string page = pages.Url(path);
    // The nested request asks for this very page: each nested capture would nest another.
    const std::string nested = (c.through_balancer ? balancer : service) + "/?url=" + page;
    const std::string report = "/report/" + std::string(c.name) + "-";
    pages.SetHtml(path, NestingPage(c.kind, nested, report));
    auto r = capture(c.through_balancer ? balancer : service, page);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    // The page was loaded once, and its nested request answered 400 at once.
    EXPECT_EQ(pages.Hits(path), 1u);
    EXPECT_EQ(pages.Hits(report + "400"), 1u) << g.LogText();
    ++refused;
    EXPECT_EQ(g.Find({"the service does not capture itself"}).size(), refused) << g.LogText();
  }
  // Both workers are free: the next captures are served, one through the balancer.
  EXPECT_EQ(capture(service, pages.Url("/plain")).status, 200);
  EXPECT_EQ(capture(balancer, pages.Url("/plain")).status, 200);
  // Every capture the service took came from this test: none was nested.
  EXPECT_EQ(g.Find({"retrieving web image capture"}).size(), requests) << g.LogText();

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  // Nothing of the browsers is left under the service's home or temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_EQ(g.TempLeftovers(), std::vector<std::string>{});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace glimpsor
