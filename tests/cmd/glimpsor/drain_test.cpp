// Stopping the built binary with SIGTERM drains it: a capture in flight is still answered, and
// log entries and spans still queued for the broker reach it before the process ends.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace glimpsor {
namespace {

using e2e::Binary;
using std::chrono::seconds;
using testing::Eventually;
using testing::FreePort;
using testing::HttpRequest;
using testing::HttpResponse;

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(Drain, ACaptureInFlightAtSigtermIsAnswered) {
  support::pages::PageServer pages;
  support::pages::Page slow;
  slow.body = "<!doctype html><html><body><h1>late</h1></body></html>";
  slow.delay = std::chrono::milliseconds(3000);
  pages.Set("/slow", slow);
  std::uint16_t port = FreePort();
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_WORKERS", "1"},
            {"GLIMPSOR_SERVER_TIMEOUT", "2m"},
            {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
            {"GLIMPSOR_CHROMIUM_WIDTH", "320"},
            {"GLIMPSOR_CHROMIUM_HEIGHT", "240"},
            {"GLIMPSOR_SHUTDOWN_TIMEOUT", "10s"},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(FreePort())}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();

  auto answer = std::async(std::launch::async, [&] {
    HttpRequest req;
    req.url = "http://" + Addr(port) + "/?url=" + pages.Url("/slow");
    req.timeout = seconds(150);
    return testing::Send(req);
  });
  // The job's browser is loading the page, which answers only seconds later.
  ASSERT_TRUE(Eventually([&] { return pages.Hits("/slow") >= 1; }, seconds(120))) << g.LogText();
  g.Signal(SIGTERM);

  HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.error << r.body << g.LogText();
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  EXPECT_TRUE(g.Find({"error during server shutdown"}).empty()) << g.LogText();
  // The broker never came up: what was queued for it is reported as dropped.
  EXPECT_EQ(g.Find({"[INFO ] shutdown complete, dropped queued work", "broker_messages"}).size(),
            1u)
      << g.LogText();
}

// The broker is down while requests are served, so their log entries and spans wait in the
// queues; it comes up, and once the service's data connection is up the service is told to stop:
// the broker still receives all of them.
TEST(Drain, QueuedLogEntriesAndSpansReachTheBroker) {
  std::uint16_t broker_port = FreePort();
  std::uint16_t port = FreePort();
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_WORKERS", "0"},
            {"GLIMPSOR_SHUTDOWN_TIMEOUT", "10s"},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(broker_port)},
            {"GLIMPSOR_RILL_PASS", "drain-pass"}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on " + Addr(port)).empty()) << g.Output();

  std::vector<std::string> traces;
  for (int i = 0; i < 5; ++i) {
    std::string trace = "7a5e0d1c9b00000" + std::to_string(i);
    traces.push_back(trace);
    HttpRequest req;
    req.url = "http://" + Addr(port) + "/health";
    req.headers = {"X-B3-TraceId: " + trace, "X-B3-SpanId: 00000000000000a" + std::to_string(i)};
    ASSERT_EQ(testing::Send(req).status, 200);
  }

  rill_broker::Options opts;
  opts.hb_count = -1;
  rill_broker::Peer peer(opts, broker_port);
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.DataConnections() > 0; }, std::chrono::seconds(60)))
      << g.LogText();
  g.Signal(SIGTERM);
  ASSERT_EQ(g.WaitExit(seconds(60)), 0) << g.Output();

  std::set<std::string> logged;
  std::size_t spans = 0;  // one request span per request
  for (const auto& rec : peer.Records()) {
    for (const auto& t : traces) {
      if (rec.route == "logs.glimpsor." + t &&
          rec.payload.find("\"request processed\"") != std::string::npos) {
        logged.insert(t);
      }
    }
    if (rec.route.starts_with("zipkin.thrift.")) ++spans;
  }
  EXPECT_EQ(logged.size(), traces.size()) << "records: " << peer.RecordCount() << g.LogText();
  std::string routes;
  for (const auto& rec : peer.Records())
    routes += rec.route + " ";
  EXPECT_EQ(spans, traces.size()) << "routes: " << routes;
  EXPECT_EQ(g.Find({"[INFO ] shutdown complete, nothing dropped"}).size(), 1u) << g.LogText();
  peer.Stop();
}

// With a trap set but no submission interval, the only submission is the last one, at the stop.
TEST(Drain, TheLastMetricsSubmissionReachesTheTrap) {
  auto trap = support::TrapServer::StartHttp();
  std::uint16_t port = FreePort();
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_WORKERS", "0"},
            {"GLIMPSOR_STATS_SUBMISSION_URL", trap->URL("/write/drain")},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(FreePort())}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on " + Addr(port)).empty()) << g.Output();
  for (int i = 0; i < 3; ++i) {
    HttpRequest req;
    req.url = "http://" + Addr(port) + "/health";
    ASSERT_EQ(testing::Send(req).status, 200);
  }
  EXPECT_EQ(trap->RequestCount(), 0u);
  g.Signal(SIGTERM);
  ASSERT_EQ(g.WaitExit(seconds(60)), 0) << g.Output();
  auto reqs = trap->Requests();
  ASSERT_EQ(reqs.size(), 1u) << g.LogText();
  EXPECT_EQ(reqs[0].method, "PUT");
  nlohmann::json doc = nlohmann::json::parse(reqs[0].body);
  std::uint64_t health = 0;
  for (const auto& [name, m] : doc.items()) {
    if (name.starts_with("requests|ST[") && name.ends_with(",kind:get,operation:health]")) {
      health = m["_value"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(health, 3u) << reqs[0].body;
}

// With nothing in flight a stop is prompt whatever the broker does: queued messages are waited for
// only while a connection to the broker is up, and a signal during the start-up delay ends the
// process at once. What could not be delivered is still counted.
TEST(Drain, NothingInFlightStopsWithinASecond) {
  enum class Broker { Down, Up, RefusingLogin };
  const struct {
    const char* name;
    Broker broker;
    bool during_delay;
  } cases[] = {
      {"broker down", Broker::Down, false},
      {"broker up", Broker::Up, false},
      {"broker refusing the login", Broker::RefusingLogin, false},
      {"signal during the start-up delay", Broker::Down, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<rill_broker::Peer> peer;
    std::uint16_t broker_port = FreePort();
    if (c.broker != Broker::Down) {
      rill_broker::Options opts;
      opts.hb_count = -1;
      if (c.broker == Broker::RefusingLogin)
        opts.auth_answer = std::vector<std::uint8_t>{0xee, 0xee};
      peer.emplace(opts, broker_port);
    }
    std::uint16_t port = FreePort();
    Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_SHUTDOWN_TIMEOUT", "10s"},
              {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
              {"GLIMPSOR_RILL_PORT", std::to_string(broker_port)}});
    if (c.during_delay) {
      ASSERT_FALSE(g.WaitFor("build time: ").empty()) << g.Output();
    } else {
      ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output();
      HttpRequest req;
      req.url = "http://" + Addr(port) + "/health";
      ASSERT_EQ(testing::Send(req).status, 200);
      if (c.broker == Broker::Up) {
        ASSERT_TRUE(
            peer->WaitUntil([&] { return peer->DataConnections() > 0; }, std::chrono::seconds(60)));
      }
      if (c.broker == Broker::RefusingLogin) {
        ASSERT_FALSE(g.WaitFor("unable to authenticate with rill").empty()) << g.LogText();
      }
    }
    auto start = std::chrono::steady_clock::now();
    g.Signal(SIGTERM);
    ASSERT_EQ(g.WaitExit(seconds(30)), 0) << g.Output();
    auto took = std::chrono::steady_clock::now() - start;
    // The goal is well under a second; the margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(1500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
        << g.LogText();
    EXPECT_EQ(g.Find({"[INFO ] shutdown complete"}).size(), 1u) << g.LogText();
    if (c.broker != Broker::Up && !c.during_delay) {
      // The request's log lines never reached a broker: they are counted as dropped.
      EXPECT_EQ(
          g.Find({"[INFO ] shutdown complete, dropped queued work", "broker_messages"}).size(), 1u)
          << g.LogText();
    }
    if (peer) peer->Stop();
  }
}

}  // namespace
}  // namespace glimpsor
