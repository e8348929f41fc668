// The built binary against hostile clients: slow and silent connections are closed by the time
// limits while other clients are served, distinct unknown paths leave memory and the statistics
// document bounded, a target cannot forge a log line, and the broker password and the trap's
// token reach no log line, metric document, trap submission or broker record.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace glimpsor {
namespace {

using e2e::Binary;
using e2e::EnsureDescriptors;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::Eventually;
using testing::FreePort;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawConn;

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

testing::HttpResponse Call(std::uint16_t port, const std::string& target) {
  return testing::Get("http://" + Addr(port) + target);
}

// Resident memory of `pid` in KiB, from /proc.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(Edge, HalfHeaderConnectionsAreClosedWhileHealthAnswers) {
  constexpr int kConns = 2000;
  EnsureDescriptors(3 * kConns + 256);  // ours, the binary's and everything else
  std::uint16_t port = FreePort();
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_SERVER_HEADER_TIMEOUT", "3s"}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();

  auto start = steady_clock::now();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(conns.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ")) << i;
  }
  // Other clients are served while the slow ones are held.
  auto health = Call(port, "/health");
  EXPECT_EQ(health.status, 200) << health.error;

  // Every slow connection is closed by the header limit (3 s from its accept), without an
  // answer; the margin covers opening the connections on a loaded machine.
  bool all_gone = Eventually(
      [&] {
        for (const auto& c : conns)
          if (!c->PeerGone()) return false;
        return true;
      },
      seconds(30));
  EXPECT_TRUE(all_gone);
  EXPECT_LT(steady_clock::now() - start, seconds(3) + seconds(20));
  for (auto& c : conns) {
    c->WaitClosed(milliseconds(0));
    EXPECT_EQ(c->Received(), "");
  }
  EXPECT_EQ(Call(port, "/health").status, 200);
  EXPECT_TRUE(Eventually([&] {
    return bin.Find({"[DEBUG] connection closed", "header_timeout"}).size() >= kConns;
  })) << bin.Find({"[DEBUG] connection closed"}).size();
  auto stats = Call(port, "/stats?all");
  EXPECT_THAT(stats.body, HasSubstr("connections_closed|ST[component:glimpsor"));
  EXPECT_THAT(stats.body, HasSubstr("kind:header_timeout,operation:server]"));
}

TEST(Edge, AClientThatNeverReadsIsCutAtTheWriteLimit) {
  std::uint16_t port = FreePort();
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_LOG_LEVEL", "DEBUG"},
              {"GLIMPSOR_SERVER_WRITE_TIMEOUT", "1s"}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();

  // Pipelined requests whose answers add up to far more than the socket buffers hold; the client
  // never reads, so the server's write stalls until the write limit closes the connection.
  RawConn conn(port, 4096);
  ASSERT_TRUE(conn.Connected());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string req = "GET /stats?all HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string batch;
    for (int i = 0; i < 200; ++i)
      batch += req;
    auto until = steady_clock::now() + seconds(60);
    while (!stop && steady_clock::now() < until && conn.Send(batch)) {
    }
  });
  bool cut = Eventually([&] { return conn.PeerGone(); }, seconds(60));
  stop = true;
  // The server closed with unread requests, so the sender's next send fails and it ends.
  sender.join();
  EXPECT_TRUE(cut);
  EXPECT_TRUE(Eventually([&] {
    return !bin.Find({"[DEBUG] connection closed", "write_timeout"}).empty();
  }));
  EXPECT_EQ(Call(port, "/health").status, 200);
}

TEST(Edge, DistinctUnknownPathsKeepMemoryAndStatsBounded) {
  std::uint16_t port = FreePort();
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_LOG_LEVEL", "ERROR"}});
  // At this level the listening line is not written: wait for an answer instead.
  ASSERT_TRUE(Eventually([&] { return Call(port, "/health").status == 200; }, seconds(60)))
      << bin.Output();

  // Requests are pipelined over one keep-alive connection, 500 at a time.
  RawConn conn(port);
  ASSERT_TRUE(conn.Connected());
  int next = 0;
  auto run = [&](int n) {
    while (n > 0) {
      int batch = std::min(n, 500);
      std::string reqs;
      for (int i = 0; i < batch; ++i)
        reqs += "GET /p" + std::to_string(next++) + ",kind:x/y HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_TRUE(conn.Send(reqs));
      std::string got;
      auto until = steady_clock::now() + seconds(60);
      while (Count(got, "HTTP/1.1 404") < static_cast<std::size_t>(batch)) {
        ASSERT_LT(steady_clock::now(), until) << "answers missing";
        char buf[65536];
        ssize_t r = ::recv(conn.Fd(), buf, sizeof buf, 0);
        ASSERT_GT(r, 0);
        got.append(buf, static_cast<std::size_t>(r));
      }
      n -= batch;
    }
  };
  // Warm up past the cap of error endpoint names, so the allocator's pools are in use.
  run(5000);
  long before = RssKiB(bin.Pid());
  ASSERT_GT(before, 0);
  run(100000);
  long after = RssKiB(bin.Pid());
  // The goal is growth below 5 MB for 100,000 paths (unbounded names grew about 9 KB a path).
  EXPECT_LT(after - before, 5 * 1024) << before << " KiB -> " << after << " KiB";

  auto all = Call(port, "/stats?all");
  ASSERT_EQ(all.status, 200) << all.error;
  EXPECT_LT(all.body.size(), 64u * 1024u);
  // Names are made safe for the tags, and what is over the cap is counted as "other".
  EXPECT_THAT(all.body, Not(HasSubstr(",kind:x")));
  EXPECT_THAT(all.body, HasSubstr("kind:404,operation:other]"));
  EXPECT_THAT(all.body, HasSubstr("kind:404,operation:p0_kind_x]"));
}

TEST(Edge, ATargetCannotForgeALogLine) {
  std::uint16_t port = FreePort();
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)}, {"GLIMPSOR_WORKERS", "0"}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();
  auto r = Call(port, "/?url=%0A2026-01-01T00:00:00%20%5BERROR%5D%20forged-7781");
  EXPECT_EQ(r.status, 400) << r.body;
  ASSERT_TRUE(Eventually([&] { return !bin.Find({"request processed"}).empty(); }));
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[(DEBUG|INFO |WARN |ERROR|FATAL)\] .*)");
  for (const auto& l : bin.Lines()) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_FALSE(l.starts_with("2026-01-01T00:00:00 [ERROR] forged")) << l;
  }
  EXPECT_EQ(bin.Find({"invalid target url", "forged-7781"}).size(), 1u) << bin.LogText();
}

TEST(Edge, SecretsReachNoLogMetricSubmissionOrRecord) {
  const std::string pass = "broker-pass-5f1e";
  const std::string token = "trap-token-9c2d";
  rill_broker::Options opts;
  opts.hb_count = -1;
  rill_broker::Peer peer(opts);
  auto trap = support::TrapServer::StartHttp();
  // The trap fails every submission with a long body.
  trap->SetDefault(support::TrapReply::Status(500, std::string(10000, 'b')));
  std::uint16_t port = FreePort();
  Binary bin({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
              {"GLIMPSOR_WORKERS", "0"},
              {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
              {"GLIMPSOR_RILL_PORT", std::to_string(peer.Port())},
              {"GLIMPSOR_RILL_PASS", pass},
              {"GLIMPSOR_STATS_INTERVAL", "1s"},
              {"GLIMPSOR_STATS_DEBUG", "true"},
              {"GLIMPSOR_STATS_SUBMISSION_URL",
               trap->URL("/module/httptrap/" + token + "/secret?token=" + token)}});
  ASSERT_FALSE(bin.WaitFor("glimpsor server listening on").empty()) << bin.Output();
  // Requests that put their own text in logs, metrics and records.
  EXPECT_EQ(Call(port, "/health").status, 200);
  EXPECT_EQ(Call(port, "/nowhere").status, 404);
  // A submission fails after its retries and is logged.
  ASSERT_FALSE(bin.WaitFor("error sending metrics", seconds(60)).empty()) << bin.LogText();
  ASSERT_TRUE(Eventually([&] { return peer.RecordCount() > 0; }));

  const std::string log = bin.LogText() + bin.Output();
  const std::string shown = "127.0.0.1:" + std::to_string(trap->Port());
  EXPECT_THAT(log, HasSubstr("http://" + shown));
  EXPECT_THAT(log, HasSubstr("...[cut "));
  EXPECT_LT(bin.Find({"error sending metrics"})[0].size(), 6000u);
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"log", log},
      {"stats", Call(port, "/stats").body},
      {"stats?all", Call(port, "/stats?all").body}};
  for (const auto& req : trap->Requests())
    outputs.emplace_back("submission", req.body);
  for (const auto& rec : peer.Records())
    outputs.emplace_back("record " + rec.route, rec.payload);
  ASSERT_GT(outputs.size(), 4u);
  for (const auto& [what, text] : outputs) {
    EXPECT_THAT(text, Not(HasSubstr(pass))) << what;
    EXPECT_THAT(text, Not(HasSubstr(token))) << what;
  }
}

}  // namespace
}  // namespace glimpsor
