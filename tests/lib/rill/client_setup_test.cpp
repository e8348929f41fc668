// Client set-up without a connection: credentials, queue names and heartbeat settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "lib/core/host.hpp"
#include "lib/rill/client.hpp"
#include "tests/lib/rill/recording_hooks.hpp"

namespace {

using namespace std::chrono_literals;

// The sender is cut at its first two slashes into user, queue and type, and later slashes stay in
// the type: "svc/q1/disk/x" gives "disk/x". A missing or empty type becomes "mem", while an empty
// user or an empty queue between two slashes is kept empty.
TEST(RillCreds, SenderSplit) {
  struct Case {
    std::string sender, user, queue, type;
  };
  const Case cases[] = {
      {"glimpsor//mem:drop,private,backlog=4096", "glimpsor", "", "mem:drop,private,backlog=4096"},
      {"svc/q1", "svc", "q1", "mem"},
      {"svc/q1/", "svc", "q1", "mem"},
      {"svc/q1/disk/x", "svc", "q1", "disk/x"},
      {"/q", "", "q", "mem"},
  };
  for (const auto& c : cases) {
    auto cli = rill::Client::NewClient();
    ASSERT_FALSE(cli->Creds("h", 1, c.sender, "pw")) << c.sender;
    EXPECT_EQ(cli->User(), c.user) << c.sender;
    EXPECT_EQ(cli->Queue(), c.queue) << c.sender;
    EXPECT_EQ(cli->QueueType(), c.type) << c.sender;
    EXPECT_EQ(cli->Host(), "h");
    EXPECT_EQ(cli->Port(), 1);
  }
}

// A sender without a slash gets a made-up queue name: first host label, process id and eight hex
// digits.
TEST(RillCreds, GeneratedQueueName) {
  std::string host = core::HostName();
  host = host.substr(0, host.find('.'));
  if (host.empty()) host = "unknown";
  std::regex want("q-" + host + "-" + std::to_string(::getpid()) + "-[0-9a-f]{8}");
  auto a = rill::Client::NewClient();
  auto b = rill::Client::NewClient();
  ASSERT_FALSE(a->Creds("h", 1, "svc", ""));
  ASSERT_FALSE(b->Creds("h", 1, "svc", ""));
  EXPECT_EQ(a->User(), "svc");
  EXPECT_EQ(a->QueueType(), "mem");
  EXPECT_TRUE(std::regex_match(a->Queue(), want)) << a->Queue();
  // Both clients share the host and process id, so the hex digits must make the difference.
  EXPECT_NE(a->Queue(), b->Queue());
}

// An empty user passes Creds and is refused later, by Connect. A second Creds call fails and
// leaves the first user in place.
TEST(RillCreds, SecondCallAndMissingUser) {
  rill_test::RecordingHooks hooks;
  auto cli = rill::Client::NewClient();
  cli->SetHooks(&hooks);
  ASSERT_FALSE(cli->Creds("h", 1, "svc", ""));
  rill::Err err = cli->Creds("h", 1, "other", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Creds already called");
  EXPECT_EQ(cli->User(), "svc");

  auto anon = rill::Client::NewClient();
  anon->SetHooks(&hooks);
  ASSERT_FALSE(anon->Creds("h", 1, "/q", ""));
  err = anon->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Creds must be called before Connect");
  EXPECT_FALSE(anon->Connected());
  // Both clients report to the same hooks, so this exact list also shows that the failed second
  // Creds was returned to the caller but not passed to the error hook.
  EXPECT_EQ(hooks.Texts("error"), std::vector<std::string>{"Creds must be called before Connect"});
  EXPECT_EQ(anon->Error(), "Creds must be called before Connect");
}

// The maximum age is three times the effective interval: 200 ms gives 600 ms, and 5 s is first
// capped to 1 s, which gives 3 s.
TEST(RillHeartBeat, IntervalIsCappedAtOneSecond) {
  auto cli = rill::Client::NewClient();
  EXPECT_EQ(cli->HeartBeatInterval(), 1s);
  EXPECT_EQ(cli->HeartBeatMaxAge(), 3s);
  cli->SetHeartBeat(5s);
  EXPECT_EQ(cli->HeartBeatInterval(), 1s);
  EXPECT_EQ(cli->HeartBeatMaxAge(), 3s);
  cli->SetHeartBeat(200ms);
  EXPECT_EQ(cli->HeartBeatInterval(), 200ms);
  EXPECT_EQ(cli->HeartBeatMaxAge(), 600ms);
  cli->SetHeartBeat(0s);  // would make the ticker spin
  EXPECT_EQ(cli->HeartBeatInterval(), 1ms);
}

// Without Connect nothing drains the queue, so message 10001 finds it full and Publish returns
// false instead of waiting.
TEST(RillPublish, NonBlockingQueueHoldsTenThousand) {
  auto cli = rill::Client::NewClient();
  cli->SetNonBlocking(true);
  ASSERT_FALSE(cli->Creds("h", 1, "svc", ""));
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(cli->Publish(rill::NewMessage("e", "r", std::to_string(i)))) << i;
  }
  EXPECT_FALSE(cli->Publish(rill::NewMessage("e", "r", "one too many")));
  EXPECT_EQ(cli->Queued(), 10000u);
  cli->Close();
  EXPECT_FALSE(cli->Publish(rill::NewMessage("e", "r", "after close")));
}

}  // namespace
