// The built binary with thousands of image requests open at once on a pool that cannot take them:
// no worker can launch its browser (every request is refused at once), or it has none yet (the
// requests wait for room in the job queue until their time limit). Either way no server thread
// blocks: /health answers while they are open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor {
namespace {

using e2e::Binary;
using e2e::EnsureDescriptors;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::Eventually;
using testing::FreePort;
using testing::RawConn;

constexpr int kConns = 2000;
// More than the job queue holds (2048).
constexpr int kBeyondTheQueue = 2200;

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

testing::HttpResponse Call(std::uint16_t port, const std::string& target) {
  testing::HttpRequest req;
  req.url = "http://" + Addr(port) + target;
  req.timeout = seconds(10);
  return testing::Send(req);
}

// Opens `n` connections to `port`, each sending one image request for `page` and asking the
// server to close after answering. Each asks for an address of its own (`page` with a query
// "n=<i>"), so that every request needs a job of its own instead of sharing an identical one.
std::vector<std::unique_ptr<RawConn>> OpenImageRequests(std::uint16_t port, const std::string& page,
                                                        int n) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < n; ++i) {
    const std::string req = "GET /?url=" + page + "%3Fn%3D" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    conns.push_back(std::make_unique<RawConn>(port));
    if (!conns.back()->Send(req)) {
      ADD_FAILURE() << "connection " << i << " failed";
      break;
    }
  }
  return conns;
}

// Reads every answer until `until`; the number of connections whose answer starts with `status`
// and contains `part`, and one answer that does not, if any.
std::pair<int, std::string> Answers(std::vector<std::unique_ptr<RawConn>>& conns,
                                    steady_clock::time_point until, const std::string& status,
                                    const std::string& part) {
  int matching = 0;
  std::string other;
  for (auto& c : conns) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
    c->WaitClosed(std::max(left, std::chrono::milliseconds(0)));
    const std::string& got = c->Received();
    if (got.starts_with(status) && got.find(part) != std::string::npos) {
      ++matching;
    } else if (other.empty()) {
      other = got.empty() ? "(no answer)" : got;
    }
  }
  return {matching, other};
}

// A page on loopback that no worker ever loads, and a port for the binary.
class CaptureQueue : public ::testing::Test {
 protected:
  void SetUp() override { pages_.SetHtml("/page", "<html><body>never captured</body></html>"); }
  std::string Page() const { return pages_.Url("/page"); }

  support::pages::PageServer pages_;
  const std::uint16_t port = FreePort();
};

TEST_F(CaptureQueue, WithNoWorkerBrowserImageRequestsAreRefusedAtOnceWhileHealthAnswers) {
  EnsureDescriptors(2 * kConns + 256);
  // Requests have minutes: an answer within the test's bound can only be the refusal.
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "2"},
              {"GLIMPSOR_CHROMIUM_PATH", "/bin/false"},
              {"GLIMPSOR_SERVER_TIMEOUT", "5m"},
              {"GLIMPSOR_CHROMIUM_TIMEOUT", "5m"}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();
  // Both first launches fail; the workers go on trying, and no launch ever succeeds.
  ASSERT_TRUE(Eventually([&] {
    return bin.Find({"[ERROR] unable to start chromium browser"}).size() == 2;
  })) << bin.LogText();
  EXPECT_TRUE(bin.Find({"[INFO ] worker stopped"}).empty());

  auto ready = Call(port, "/ready");
  EXPECT_EQ(ready.status, 503) << ready.error;
  EXPECT_EQ(ready.body, "{\"ready\":false,\"workers\":0,\"busy\":0,\"queued\":0,\"clients\":0}\n");

  auto start = steady_clock::now();
  auto conns = OpenImageRequests(port, Page(), kConns);
  auto health = Call(port, "/health");
  EXPECT_EQ(health.status, 200) << health.error;
  auto [refused, other] = Answers(conns, start + seconds(60), "HTTP/1.1 503 ",
                                  "\"message\":\"no capture worker is running\"");
  EXPECT_EQ(refused, kConns) << other;
  EXPECT_EQ(Call(port, "/health").status, 200);
  EXPECT_EQ(pages_.Hits("/page"), 0u);
}

TEST_F(CaptureQueue, RequestsWaitingForRoomInAFullQueueEndAtTheirTimeLimitWhileHealthAnswers) {
  EnsureDescriptors(2 * kBeyondTheQueue + 256);
  // No worker takes a job: 2048 fill the queue and the rest wait for room, all until their time
  // limit.
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_SERVER_TIMEOUT", "20s"}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();

  auto start = steady_clock::now();
  auto conns = OpenImageRequests(port, Page(), kBeyondTheQueue);
  ASSERT_TRUE(Eventually(
      [&] { return Call(port, "/ready").body.find("\"queued\":2048,") != std::string::npos; },
      seconds(60)));
  auto health = Call(port, "/health");
  EXPECT_EQ(health.status, 200) << health.error;
  auto [ended, other] = Answers(conns, start + seconds(120), "HTTP/1.1 500 ",
                                "\"message\":\"context timeout exceeded\"");
  EXPECT_EQ(ended, kBeyondTheQueue) << other;
  EXPECT_EQ(Call(port, "/health").status, 200);
}

}  // namespace
}  // namespace glimpsor
