// A worker whose browser cannot be launched keeps trying: the browser path is a stand-in that exits
// at once until a file the test makes tells it to run the real browser. Meanwhile the readiness
// check answers 503 with no live worker and image requests are refused at once; once a launch
// succeeds the server is ready and captures a page served on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "src/server/endpoints.hpp"
#include "tests/src/server/fixtures.hpp"
#include "tests/support/pages/fake_chromium.hpp"
#include "tests/support/pages/leftovers.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

namespace pages = support::pages;
using Json = nlohmann::json;
using testing::Eventually;
using testing::FreePort;
using testing::MemorySink;

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

TEST(WorkerRecovery, AWorkerWhoseLaunchesFailServesOnceOneSucceeds) {
  pages::PageServer page_server;
  page_server.SetHtml("/plain", "<html><body><p>plain</p></body></html>");
  const std::string works = pages::TestRoot() + "/browser-works";
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  config::Settings settings;
  settings.server_address = addr;
  settings.workers = 1;
  settings.chromium_path = pages::FakeChromium(FAKE_CHROMIUM, "fail-until:" + works);
  settings.server_timeout = std::chrono::seconds(60);
  auto sink = std::make_shared<MemorySink>();
  std::shared_ptr<Server> srv =
      *Server::New(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink));
  auto served = std::async(std::launch::async, [srv] { return srv->Serve(); });
  auto ready = [&] { return testing::AskReady(*srv); };
  auto capture = [&] {
    testing::HttpRequest req;
    req.url = "http://" + addr + "/?url=" + page_server.Url("/plain");
    req.timeout = std::chrono::seconds(90);
    return testing::Send(req);
  };

  // The first launch and at least one retry fail; the worker does not stop.
  ASSERT_TRUE(Eventually(
      [&] {
        return !sink->Find("ERROR", "unable to start chromium browser").empty() &&
               !sink->Find("ERROR", "unable to restart chromium browser").empty();
      },
      std::chrono::seconds(90)));
  EXPECT_NE(sink->Find("ERROR", "unable to start chromium browser")[0].find(
                "failing until told otherwise"),
            std::string::npos);
  EXPECT_TRUE(sink->Find("INFO ", "worker stopped").empty());
  ResponseWriter w = ready();
  EXPECT_EQ(w.Status(), 503) << w.Body();
  Json doc = Json::parse(w.Body(), nullptr, false);
  EXPECT_EQ(doc["ready"], false) << w.Body();
  EXPECT_EQ(doc["workers"], 0) << w.Body();
  auto refused = capture();
  EXPECT_EQ(refused.status, 503) << refused.error << refused.body;
  EXPECT_EQ(Json::parse(refused.body, nullptr, false).value("message", ""),
            "no capture worker is running")
      << refused.body;
  EXPECT_EQ(page_server.Hits("/plain"), 0u);

  // From now on a launch succeeds: the next retry brings the worker up.
  std::ofstream(works) << "run the real browser\n";
  ASSERT_TRUE(Eventually([&] { return ready().Status() == 200; }, std::chrono::seconds(90)))
      << ready().Body();
  EXPECT_FALSE(sink->Find("INFO ", "chromium browser restarted").empty());
  auto image = capture();
  EXPECT_EQ(image.status, 200) << image.error << image.body;
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  EXPECT_EQ(page_server.Hits("/plain"), 1u);

  srv->Shutdown(core::Context::Background());
  ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace glimpsor::server
