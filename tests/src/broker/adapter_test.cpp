// The publisher adapter with the real logger and the real Rill client against the loopback
// broker peer: settings, the log entries of its hooks, and publishing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "src/broker/client.hpp"
#include "src/config/config.hpp"
#include "src/errors/request.hpp"
#include "src/logger/logger.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace {

using namespace std::chrono_literals;
namespace errors = glimpsor::errors;
namespace logger = glimpsor::logger;
namespace config = glimpsor::config;
using core::Context;
using glimpsor::broker::Client;
using rill_broker::Peer;

// Upper limit for the waits on broker and log events in this file. The one exception is the
// reconnect in the last test, which gets 30 seconds.
constexpr auto kWait = 10s;

using glimpsor::testing::Eventually;
using glimpsor::testing::MemorySink;

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// What Sender() reports when rill_sender is left unset. The slashes split it into user, queue and
// queue type, so here the user is "glimpsor", the queue is empty and the rest is the type, as the
// authentication test sees it arrive at the peer.
const std::string kDefaultSender = "glimpsor//mem:drop,private,backlog=4096";

// Builds the fragment as it must appear in a log line: keys in alphabetical order, no spaces, the
// port as a bare number. Has() compares bytes, so another order or spacing would not match.
// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string DataJson(const std::string& operation, const std::string& host, std::uint16_t port,
                     const std::string& sender) {
  return "{\"host\":\"" + host + "\",\"operation\":\"" + operation +
         "\",\"port\":" + std::to_string(port) + ",\"sender\":\"" + sender + "\"}";
}

// The order of the members matters: they are initialized in declaration order, and log is built
// from sink.
struct Logged {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<logger::Log> log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
};

TEST(RillAdapter, PortSetting) {
  // Only the low 16 bits of the port setting name a port.
  const std::pair<std::int64_t, std::uint16_t> cases[] = {
      {70000, 4464}, {0, 0}, {8765, 8765}, {15081, 15081}};
  for (const auto& [value, want] : cases) {
    config::Settings settings;
    settings.rill_host = "127.0.0.1";
    // The setting is 64 bits wide and the port 16, so 70000 becomes 70000 - 65536 = 4464, and both
    // the adapter and its Rill client must report that value.
    settings.rill_port = value;
    auto c = Client::NewClient(settings, nullptr);
    ASSERT_TRUE(c) << value;
    EXPECT_EQ(c->Port(), want) << value;
    EXPECT_EQ(c->Rill().Port(), want);
    EXPECT_EQ(c->Host(), "127.0.0.1");
    EXPECT_EQ(c->Sender(), kDefaultSender);
  }
  // With rill_host unset the adapter falls back to "localhost".
  config::Settings settings;
  settings.rill_port = Peer::FreePort();
  auto c = Client::NewClient(settings, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host(), "localhost");
}

TEST(RillAdapter, NoBrokerLeavesNoTraceAndDropsBeyondTheQueue) {
  Logged l;
  config::Settings settings;
  settings.rill_host = "127.0.0.1";
  settings.rill_port = Peer::FreePort();
  auto c = Client::NewClient(settings, l.log);
  ASSERT_TRUE(c);
  // One entry more than the queue holds. With no broker to drain it, the count must stop at 10000
  // and not grow to 10001.
  for (int i = 0; i < 10001; ++i)
    c->Pub(Context(), "logging", "logs.glimpsor.x", "entry");
  EXPECT_EQ(c->Rill().Queued(), 10000u);
  // Wait until a connection attempt has really failed. Without this the sink could be empty below
  // merely because nothing had been tried yet.
  ASSERT_TRUE(Eventually(
      [&] { return Has(c->Rill().Error().value_or(""), "connect: connection refused"); }, kWait));
  c->Close();
  // The message after << is evaluated only when the check fails, so Lines()[0] is never read from
  // an empty list.
  EXPECT_TRUE(l.sink->Lines().empty()) << l.sink->Lines()[0];
}

TEST(RillAdapter, RefusedAuthenticationIsLoggedWithoutThePassword) {
  rill_broker::Options refuse;
  refuse.auth_answer = std::vector<std::uint8_t>{0xee, 0xee};
  Peer peer(refuse);
  Logged l;
  config::Settings settings;
  settings.rill_host = "127.0.0.1";
  settings.rill_port = peer.Port();
  settings.rill_pass = "s3cr3t-pw";
  auto c = Client::NewClient(settings, l.log);
  ASSERT_TRUE(c);
  // One refusal gives two entries in a fixed order: first from AuthHook, then from ErrorLogHook.
  // The checks below index them by that order.
  auto lines = l.sink->WaitLines(2, kWait);
  c->Close();
  ASSERT_GE(lines.size(), 2u);

  EXPECT_TRUE(Has(lines[0], "[ERROR] rill: unable to authenticate with rill {\"code\":"))
      << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"name\":\"Rill\",\"status\":500")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"message\":\"auth:proto_error\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"error\":{\"message\":\"auth:proto_error\"}")) << lines[0];
  EXPECT_TRUE(Has(lines[0], DataJson("AuthHook", "127.0.0.1", peer.Port(), kDefaultSender)))
      << lines[0];

  EXPECT_TRUE(Has(lines[1], "[ERROR] rill: error received from rill {\"code\":")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"message\":\"auth:proto_error\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], DataJson("ErrorLogHook", "127.0.0.1", peer.Port(), kDefaultSender)))
      << lines[1];

  // Reads the sink again after Close, so lines that came in after the first two are searched for
  // the password as well.
  for (const auto& line : l.sink->Lines()) {
    EXPECT_FALSE(Has(line, "s3cr3t-pw")) << line;
    EXPECT_FALSE(Has(line, "trace_id")) << line;
  }
  // The password does reach the broker, and the default sender authenticates as "glimpsor".
  auto auths = peer.Auths();
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths[0].pass, "s3cr3t-pw");
  EXPECT_EQ(auths[0].user, "glimpsor");
  EXPECT_EQ(auths[0].queue, "");
  EXPECT_EQ(auths[0].queue_type, "mem:drop,private,backlog=4096");
}

TEST(RillAdapter, UnresolvableHostIsLogged) {
  // A 70-byte label cannot be put in a name query, so the lookup fails on this machine without
  // sending anything to a name server.
  const std::string host = std::string(70, 'a') + ".invalid";
  Logged l;
  config::Settings settings;
  settings.rill_host = host;
  settings.rill_port = 4321;
  settings.rill_sender = "svc/q/mem";
  auto c = Client::NewClient(settings, l.log);
  ASSERT_TRUE(c) << "an unreachable broker does not fail the adapter";
  // One line is enough here: the lookup fails before there is a connection to authenticate on, so
  // the first entry already comes from ErrorLogHook.
  auto lines = l.sink->WaitLines(1, kWait);
  c->Close();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "[ERROR] rill: error received from rill {\"code\":")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "lookup " + host)) << lines[0];
  EXPECT_TRUE(Has(lines[0], DataJson("ErrorLogHook", host, 4321, "svc/q/mem"))) << lines[0];
}

TEST(RillAdapter, SenderWithoutUserFailsTheAdapter) {
  Logged l;
  config::Settings settings;
  settings.rill_host = "127.0.0.1";
  settings.rill_port = Peer::FreePort();
  // Nothing stands before the first slash, so the user is empty. Unlike an unreachable broker,
  // this makes NewClient return no client.
  settings.rill_sender = "/queue";
  settings.rill_pass = "s3cr3t-pw";
  auto c = Client::NewClient(settings, l.log);
  EXPECT_FALSE(c);
  // No wait is needed: both entries are written before NewClient returns. The first comes from the
  // client's error hook, the second reports the failed setup under the operation "rill".
  auto lines = l.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Has(lines[0], "[ERROR] rill: error received from rill")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"message\":\"Creds must be called before Connect\"")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "[ERROR] unable to connect to rill server")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "Creds must be called before Connect")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"operation\":\"rill\"")) << lines[1];
  for (const auto& line : lines)
    EXPECT_FALSE(Has(line, "s3cr3t-pw")) << line;
}

TEST(RillAdapter, PublishesLogEntriesButNeverItsOwn) {
  Peer peer;
  Logged l;
  config::Settings settings;
  settings.rill_host = "127.0.0.1";
  settings.rill_port = peer.Port();
  auto c = Client::NewClient(settings, l.log);
  ASSERT_TRUE(c);
  // From here on the two depend on each other: the log publishes through the client, and the
  // client reports its errors to the log. If those reports were published too, each broker error
  // would feed the queue again.
  l.log->SetRill(c);  // as the service assembly does
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.DataConnections() == 1; }, kWait));

  Context traced =
      Context::WithValue(Context(), glimpsor::request::CtxKeyTraceID, std::string("abc"));
  l.log->Write(traced, logger::LvlInfo, nullptr, {}, "first entry");
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() == 1; }, kWait));
  auto first = peer.Records()[0];
  EXPECT_EQ(first.exchange, "logging");
  // The trace id from the context, "abc", becomes the last part of the route.
  EXPECT_EQ(first.route, "logs.glimpsor.abc");
  EXPECT_TRUE(Has(first.payload, "\"message\":\"first entry\"")) << first.payload;

  // The broker drops the command connection: the adapter logs the client's errors, the client
  // reconnects.
  peer.DropCommandConnections();
  // The client's error must be in the log before the second entry is written. If it were published
  // by mistake, it would then be queued ahead of that entry and show up in the peer's records.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& line : l.sink->Lines()) {
          if (Has(line, "reading on command channel terminated")) return true;
        }
        return false;
      },
      kWait));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.DataConnections() == 2; }, 30s));
  l.log->Write(Context(), logger::LvlInfo, nullptr, {}, "second entry");
  // Searches by content and not by count, so a wrongly published error cannot end the wait early.
  ASSERT_TRUE(peer.WaitUntil(
      [&] {
        for (const auto& r : peer.Records()) {
          if (Has(r.payload, "second entry")) return true;
        }
        return false;
      },
      kWait));
  std::this_thread::sleep_for(300ms);  // room for anything queued behind it

  // The log is closed first, while the client it publishes through is still open.
  EXPECT_TRUE(l.log->Close());
  c->Close();
  std::size_t rill_lines = 0;
  for (const auto& line : l.sink->Lines()) {
    if (!Has(line, "rill: ")) continue;
    ++rill_lines;
    EXPECT_FALSE(Has(line, "trace_id")) << line;
  }
  // Proves that the adapter did log errors of its own during the test. Without them the loop below
  // would pass with nothing to find.
  EXPECT_GE(rill_lines, 2u);
  for (const auto& r : peer.Records()) {
    EXPECT_FALSE(Has(r.payload, "rill: ")) << "published: " << r.payload;
  }
}

}  // namespace
