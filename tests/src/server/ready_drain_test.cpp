// Readiness while the server drains: with a live worker and a capture in flight, Shutdown stops
// taking requests and waits for that capture; meanwhile the readiness check answers 503 although
// the pool could still take a job. Real Chromium, a page served on loopback that never sets its
// rendered flag.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "src/server/endpoints.hpp"
#include "tests/src/server/fixtures.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;
using testing::Eventually;
using testing::FreePort;
using testing::MemorySink;

TEST(ReadyWhileDraining, AnswersNotReadyWhileTheCaptureInFlightFinishes) {
  support::pages::PageServer pages;
  pages.SetHtml("/dashboard",
                "<html><body><div class='page-content'>never done</div></body></html>");
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  config::Settings settings;
  settings.server_address = addr;
  settings.workers = 1;
  settings.server_timeout = std::chrono::seconds(6);
  auto sink = std::make_shared<MemorySink>();
  std::shared_ptr<Server> srv =
      *Server::New(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink));
  auto served = std::async(std::launch::async, [srv] { return srv->Serve(); });
  auto ready = [&] { return testing::AskReady(*srv); };

  // Ready once the worker's browser is up.
  ASSERT_TRUE(Eventually([&] { return ready().Status() == 200; }, std::chrono::seconds(90)))
      << ready().Body();

  // A capture that waits for a flag the page never sets holds the shutdown until its time limit.
  auto pending = std::async(std::launch::async, [&] {
    return testing::Get("http://" + addr + "/?url=" + pages.Url("/dashboard"));
  });
  ASSERT_FALSE(sink->WaitFor("retrieving web image capture").empty());
  auto stopped =
      std::async(std::launch::async, [&] { srv->Shutdown(core::Context::Background()); });
  ASSERT_TRUE(Eventually([&] { return srv->Draining(); }, std::chrono::seconds(5)));

  ResponseWriter w = ready();
  EXPECT_EQ(w.Status(), 503) << w.Body();
  Json doc = Json::parse(w.Body(), nullptr, false);
  EXPECT_EQ(doc["ready"], false) << w.Body();
  EXPECT_EQ(doc["workers"], 1) << "the pool itself could still take a job: " << w.Body();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the capture was still in flight while readiness was checked";

  auto r = pending.get();
  EXPECT_NE(r.status, 200) << r.body;
  stopped.get();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace glimpsor::server
