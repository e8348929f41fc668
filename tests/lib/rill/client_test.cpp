// The client against the loopback broker peer: authentication, heartbeats, protocol violations,
// delivery and reconnection over real TCP connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/rill/client.hpp"
#include "tests/lib/rill/recording_hooks.hpp"
#include "tests/support/rill_broker/peer.hpp"

namespace {

using namespace std::chrono_literals;
using rill_broker::Options;
using rill_broker::Peer;
using rill_test::RecordingHooks;

// Generous bound for "eventually" on a loaded machine. Reconnection attempts are spaced by a
// jittered backoff of up to about 5 s, so waits that span reconnections get more.
constexpr auto kWait = 10s;
constexpr auto kReconnectWait = 30s;

// Pairs a client with the hooks that record its events. The hooks are declared first so that they
// outlive the client, which is given a pointer to them. Tests declare their Peer before this
// object, so the client is closed before the peer goes away.
struct TestClient {
  RecordingHooks hooks;
  std::unique_ptr<rill::Client> cli = rill::Client::NewClient();

  explicit TestClient(std::uint16_t port, const std::string& sender = "svc/q1/mem",
                      const std::string& pass = "secret") {
    // With a full queue Publish then returns false instead of hanging the test.
    cli->SetNonBlocking(true);
    cli->SetHooks(&hooks);
    EXPECT_FALSE(cli->Creds("127.0.0.1", port, sender, pass));
  }
  // Success here does not mean that the broker was reached; tests wait for the "auth" event with
  // text "ok" for that.
  void Connect() { EXPECT_FALSE(cli->Connect()); }
  // Some tests have already called Close themselves, so a second call has to be harmless.
  ~TestClient() { cli->Close(); }
  // True when a failure of `kind` ("error", or "refused" for a broker that is not running) has a
  // text containing `part`.
  bool HasError(const std::string& part, const std::string& kind = "error") const {
    auto errs = hooks.Texts(kind);
    return std::any_of(errs.begin(), errs.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }
};

// The recorded events, for failure messages.
std::string Dump(const RecordingHooks& h) {
  std::string out;
  for (const auto& e : h.Events())
    out += "\n  " + e.kind + ": " + e.text;
  return out;
}

// Peer options that differ from the defaults only in the bytes sent after authentication.
Options WithAfterAuth(std::vector<std::uint8_t> bytes) {
  Options o;
  o.after_auth = std::move(bytes);
  return o;
}

TEST(RillClient, AuthenticatesAndDeliversInOrder) {
  Peer peer;
  TestClient t(peer.Port());
  t.Connect();
  // This already holds when Connect returns, before the test has waited for the authentication.
  EXPECT_TRUE(t.cli->Connected());

  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 1, kWait));
  auto auths = peer.Auths();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].user, "svc");
  EXPECT_EQ(auths[0].queue, "q1");
  EXPECT_EQ(auths[0].queue_type, "mem");
  EXPECT_EQ(auths[0].pass, "secret");
  EXPECT_EQ(t.cli->Key().View(), "peer-key");

  std::vector<rill::MessageId> ids;
  for (int i = 0; i < 300; ++i) {
    rill::Message m = rill::NewMessage("logging", "logs.glimpsor." + std::to_string(i),
                                       "payload " + std::to_string(i));
    // The identifier is saved before the message is moved into Publish, to be compared with what
    // the peer receives.
    ids.push_back(m.sender_msgid);
    ASSERT_TRUE(t.cli->Publish(std::move(m)));
  }
  // The wait accepts 300 or more and the check below wants exactly 300, so a duplicate that has
  // arrived by then fails the test.
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() >= 300; }, kWait));
  auto records = peer.Records();
  ASSERT_EQ(records.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(records[i].exchange, "logging");
    EXPECT_EQ(records[i].route, "logs.glimpsor." + std::to_string(i));
    EXPECT_EQ(records[i].payload, "payload " + std::to_string(i));
    EXPECT_EQ(records[i].id, ids[i].d);
  }
  // The key handed out by the authentication is presented on the data connection; a single entry
  // means that one such connection carried the 300 records.
  EXPECT_EQ(peer.DataKeys(), std::vector<std::string>{"peer-key"});

  // The heartbeat request for the default 1-second interval follows the authentication.
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.CommandBytes().size() >= 4; }, kWait));
  // The request is the word 0x4848 followed by the interval in milliseconds, big-endian: 0x03e8 is
  // 1000. Only the first four bytes are compared because other commands may follow them.
  auto cmd = peer.CommandBytes();
  EXPECT_EQ(std::vector<std::uint8_t>(cmd.begin(), cmd.begin() + 4),
            (std::vector<std::uint8_t>{0x48, 0x48, 0x03, 0xe8}));

  t.cli->Close();
  // gtest evaluates the streamed text only when the check fails, so an empty Error is not
  // dereferenced on success.
  EXPECT_TRUE(t.hooks.Texts("error").empty()) << "closing reports nothing: " << *t.cli->Error();
}

// The answer 0xeeee is the broker's refusal. Two refusals span at least one backoff, hence the
// longer wait.
TEST(RillClient, RefusedAuthenticationRetriesWithoutPilingUpHeartBeatRequests) {
  Options refuse;
  refuse.auth_answer = std::vector<std::uint8_t>{0xee, 0xee};
  Peer peer(refuse);
  TestClient t(peer.Port());
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("auth", "auth:proto_error", 2, kReconnectWait));
  // Waiting for the second error as well makes sure that the first auth and error pair is complete
  // before the events are read below.
  ASSERT_TRUE(t.hooks.WaitFor("error", "auth:proto_error", 2, kWait));
  EXPECT_FALSE(t.cli->DataReady());
  // The data connection is opened only after an accepted authentication, because it needs the key
  // from the answer.
  EXPECT_EQ(peer.DataConnections(), 0);
  // Each refusal reaches AuthHook first, then the error hook.
  auto events = t.hooks.Events();
  auto first_auth =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "auth"; });
  ASSERT_NE(first_auth, events.end());
  ASSERT_NE(first_auth + 1, events.end());
  EXPECT_EQ((first_auth + 1)->kind, "error");
  EXPECT_EQ((first_auth + 1)->text, "auth:proto_error");

  // Once the broker accepts, the client connects; the refused attempts left no stale heartbeat
  // requests behind, so exactly one arrives.
  peer.SetOptions(Options{});
  // The next attempt may still be a whole backoff away, so this wait uses the reconnection bound.
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 1, kReconnectWait));
  ASSERT_TRUE(t.cli->Publish(rill::NewMessage("e", "r", "after refusals")));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() == 1; }, kReconnectWait));
  // Leaves time for a surplus heartbeat request to arrive; without the pause the next check could
  // pass before one was seen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.HeartBeatRequests(), std::vector<std::uint16_t>{1000});
}

// Each case gets its own peer and client. An unknown answer produces two errors, first the detail
// with the received word and then the failure that ends the attempt.
TEST(RillClient, AuthenticationFailures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    std::string auth_error;  // text passed to AuthHook (prefix for the key case)
    std::vector<std::string> errors;
  };
  // After the word 0xaa00 comes the big-endian key length 0x0080, which is 128 and one more than a
  // key may have.
  std::vector<std::uint8_t> long_key = {0xaa, 0x00, 0x00, 0x80};
  long_key.insert(long_key.end(), 128, 'k');
  const Case cases[] = {
      {"unknown answer",
       {0x12, 0x34},
       "auth:proto",
       {"server auth response 0x1234 unknown", "auth:proto"}},
      {"key too long", long_key, "auth:key:", {"auth:key:"}},
  };
  for (const auto& c : cases) {
    Options o;
    o.auth_answer = c.answer;
    Peer peer(o);
    TestClient t(peer.Port());
    t.Connect();
    // The client keeps retrying and may add more errors, so the wait is for a minimum count and
    // only the leading entries are compared.
    ASSERT_TRUE(
        t.hooks.WaitUntil([&] { return t.hooks.Texts("error").size() >= c.errors.size(); }, kWait))
        << c.name;
    auto auth = t.hooks.Texts("auth");
    ASSERT_FALSE(auth.empty()) << c.name;
    // A search with rfind that may start only at position 0 is a prefix test; the rest of the text
    // is free to differ.
    EXPECT_EQ(auth[0].rfind(c.auth_error, 0), 0u) << c.name << ": " << auth[0];
    auto errors = t.hooks.Texts("error");
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << c.name << ": " << errors[i];
    }
    EXPECT_FALSE(t.cli->DataReady()) << c.name;
    EXPECT_EQ(peer.DataConnections(), 0) << c.name;
  }
}

// The peer takes the connection but does not answer the authentication, so the read runs into the
// 300 ms timeout and the client starts over with a new command connection.
TEST(RillClient, StalledAuthenticationEndsTheCycle) {
  Options o;
  o.stall_auth = true;
  Peer peer(o);
  TestClient t(peer.Port());
  t.cli->SetIoTimeout(300ms);
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("error", "auth:response:read: i/o timeout", 1, kWait));
  // The first auth event carries the same text as the error; at() throws if there is no event,
  // which fails the test instead of reading past the end.
  EXPECT_EQ(t.hooks.Texts("auth").at(0), "auth:response:read: i/o timeout");
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.CommandConnections() >= 2; }, kReconnectWait));
  // Close interrupts an exchange the broker never answers.
  t.cli->SetIoTimeout(std::chrono::minutes(10));
  // If Close waited for the pending read, the ten-minute timeout would hold up the test here.
  t.cli->Close();
}

// The peer sends three heartbeats 200 ms apart and then goes silent. The client gives up once the
// maximum age of 3 s has passed, so the 15 s bound leaves ample room.
TEST(RillClient, MissingHeartBeatsEndTheCycle) {
  Options o;
  o.hb_count = 3;
  o.hb_interval = 200ms;
  Peer peer(o);
  TestClient t(peer.Port());
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("error", "dead: missing heartbeat", 1, 15s));
  ASSERT_TRUE(t.hooks.WaitFor("disconnect", "", 1, kWait));
  // While the broker sent heartbeats the client answered them on its ticks.
  EXPECT_GE(peer.HeartBeatsReceived(), 1);
  auto events = t.hooks.Events();
  auto dead = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.kind == "error" && e.text == "dead: missing heartbeat";
  });
  ASSERT_NE(dead, events.end());
  // Not before the maximum age (3 s) had passed since the broker's last heartbeat.
  EXPECT_GE(dead->at - peer.LastHeartBeatSent(), 3s - 50ms);
  // The search starts at the "dead" entry, so a disconnect recorded before it would not count.
  auto disc =
      std::find_if(dead, events.end(), [](const auto& e) { return e.kind == "disconnect"; });
  EXPECT_NE(disc, events.end());
  // A new cycle follows.
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 2, kReconnectWait));
  EXPECT_GE(peer.CommandConnections(), 2);
}

// The age check starts with the broker's first heartbeat. A broker that sends none stays
// connected, and the client sends none of its own either.
TEST(RillClient, BrokerWithoutHeartBeatsIsNeverDeclaredDead) {
  Peer peer;  // sends no heartbeats
  TestClient t(peer.Port());
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 1, kWait));
  // Well past the maximum age of 3 s plus a tick.
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(t.hooks.Texts("error").empty());
  // Still one command connection: the client did not silently reconnect during the pause.
  EXPECT_EQ(peer.CommandConnections(), 1);
  EXPECT_EQ(peer.HeartBeatsReceived(), 0) << "no heartbeats before the broker's first";
  ASSERT_TRUE(t.cli->Publish(rill::NewMessage("e", "r", "still connected")));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() == 1; }, kWait));
}

TEST(RillClient, ProtocolViolationsEndTheCycle) {
  // The first case is an unknown command word. The other three are replies to a bind, an unbind
  // and a status request that the client did not make; "none" in the bind text is the pending
  // request at that moment.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{0x12, 0x34}, "protocol violation: 1234"},
      {{0xb1, 0x71, 0, 0, 0, 1}, "protocol violation (exp bind, none)"},
      {{0x17, 0x1b, 0, 0, 0, 1}, "protocol violation (exp unbind)"},
      {{0x57, 0xa7, 0, 0}, "protocol violation (exp stats)"},
  };
  for (const auto& [bytes, want] : cases) {
    Peer peer(WithAfterAuth(bytes));
    TestClient t(peer.Port());
    t.Connect();
    ASSERT_TRUE(t.hooks.WaitFor("error", want, 1, kWait)) << want;
    // The specific violation is reported along with this general error; a disconnect event and a
    // new command connection follow.
    ASSERT_TRUE(t.hooks.WaitFor("error", "reading on command channel terminated", 1, kWait))
        << want;
    ASSERT_TRUE(t.hooks.WaitFor("disconnect", "", 1, kWait)) << want;
    ASSERT_TRUE(peer.WaitUntil([&] { return peer.CommandConnections() >= 2; }, kReconnectWait))
        << want;
  }
}

// The three requests go out without waiting for replies, and each reply must reach the hook of its
// own kind. The 7 given to Unbind is the number that the bind reply carries, used here before that
// reply has been awaited.
TEST(RillClient, RequestsGetTheirReplies) {
  Peer peer;
  TestClient t(peer.Port());
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 1, kWait));
  ASSERT_TRUE(t.cli->Bind("ex", 1, "prog"));
  ASSERT_TRUE(t.cli->Unbind("ex", 7));
  ASSERT_TRUE(t.cli->Status());
  ASSERT_TRUE(t.hooks.WaitFor("bind", "ex 7", 1, kWait));
  ASSERT_TRUE(t.hooks.WaitFor("unbind", "ex 1", 1, kWait));
  ASSERT_TRUE(t.hooks.WaitFor("status", "queued=3;sent=42;", 1, kWait));
  EXPECT_TRUE(t.hooks.Texts("error").empty());
}

TEST(RillClient, BrokerDownAtStartQueuesTenThousandThenDelivers) {
  // The port has no listener yet; the peer is started on the same number further down, where the
  // client's retries find it.
  const std::uint16_t port = Peer::FreePort();
  TestClient t(port);
  t.Connect();  // does not wait for the broker
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(t.cli->Publish(rill::NewMessage("logging", "r", std::to_string(i)))) << i;
  }
  // Nothing has been sent, so the 10000 queued messages fill the queue and this one is turned
  // away. It must not show up among the records later.
  EXPECT_FALSE(t.cli->Publish(rill::NewMessage("logging", "r", "10000")));
  ASSERT_TRUE(t.hooks.WaitUntil(
      [&] { return t.HasError("connect: connection refused", "refused"); }, kWait));
  EXPECT_TRUE(t.hooks.Texts("error").empty()) << "a broker that is not running is told by its kind";
  // Without a connection no authentication takes place, so its hook is not called.
  EXPECT_TRUE(t.hooks.Texts("auth").empty());

  Peer peer(Options{}, port);
  // The bound covers the remaining backoff as well as the transfer of the whole queue.
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() >= 10000; }, 60s))
      << peer.RecordCount();
  auto records = peer.Records();
  ASSERT_EQ(records.size(), 10000u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(records[i].payload, std::to_string(i)) << i;
}

TEST(RillClient, ReceivedMessagesAndMalformedRecords) {
  // One valid record from the broker, then one whose route length is 200.
  std::vector<std::uint8_t> send = {3, 'e', 'x', 'c', 2, 'r', 't'};
  send.insert(send.end(), 16, 0x5a);
  send.insert(send.end(), {4, 'p', 'e', 'e', 'r', 1});
  // Hops travel in host byte order, unlike the big-endian lengths, so the bytes are copied from
  // memory instead of being spelled out.
  std::uint32_t hop = 9;
  auto* hb = reinterpret_cast<std::uint8_t*>(&hop);
  send.insert(send.end(), hb, hb + 4);
  send.insert(send.end(), {0, 0, 0, 2, 'h', 'i'});
  // This record can stop at its length byte: 200 is above the 127 bytes a route may have and is
  // refused before the route itself is read.
  send.insert(send.end(), {3, 'e', 'x', 'c', 200});
  Options o;
  o.data_send = send;
  Peer peer(o);
  TestClient t(peer.Port());
  t.Connect();
  // The hook text lists exchange, route, sender, payload and hop.
  ASSERT_TRUE(t.hooks.WaitFor("message", "exc rt peer hi 9", 1, kWait));
  ASSERT_TRUE(t.hooks.WaitFor("error", "requested buffer overrun", 1, kWait));
}

TEST(RillClient, ReconnectsAfterTheBrokerDropsTheCommandConnection) {
  Peer peer;
  TestClient t(peer.Port());
  t.Connect();
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 1, kWait))
      << Dump(t.hooks) << "\npeer data connections " << peer.DataConnections();
  // The data connection is opened after the auth event, so it is awaited separately. With the
  // first one counted, a total of 2 later proves that a new one was made.
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.DataConnections() == 1; }, kWait))
      << Dump(t.hooks) << "\npeer data connections " << peer.DataConnections();
  // Drop only once the client has written its heartbeat request: a write that reaches a closed
  // socket is answered with a reset, and the read would then fail with that instead of EOF.
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.HeartBeatRequests().size() == 1; }, kWait));
  peer.DropCommandConnections();
  ASSERT_TRUE(t.hooks.WaitFor("error", "EOF", 1, kWait))
      << Dump(t.hooks) << "\npeer data connections " << peer.DataConnections();
  ASSERT_TRUE(t.hooks.WaitFor("error", "reading on command channel terminated", 1, kWait))
      << Dump(t.hooks) << "\npeer data connections " << peer.DataConnections();
  // Counts run over the whole test, so the second "ok" belongs to the new cycle.
  ASSERT_TRUE(t.hooks.WaitFor("auth", "ok", 2, kReconnectWait)) << Dump(t.hooks);
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.DataConnections() == 2; }, kReconnectWait))
      << Dump(t.hooks);
  // Published once the new data connection exists, so the message cannot be lost with the old one.
  ASSERT_TRUE(t.cli->Publish(rill::NewMessage("e", "r", "after reconnect")));
  ASSERT_TRUE(peer.WaitUntil([&] { return peer.RecordCount() == 1; }, kWait))
      << Dump(t.hooks) << "\npeer data connections " << peer.DataConnections();
  EXPECT_EQ(peer.Records()[0].payload, "after reconnect");
}

// The second call fails both ways: it returns the error and also passes it to the error hook.
TEST(RillClient, SecondConnectFails) {
  Peer peer;
  TestClient t(peer.Port());
  t.Connect();
  rill::Err err = t.cli->Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Already connected");
  EXPECT_TRUE(t.hooks.WaitFor("error", "Already connected", 1, kWait));
}

TEST(RillClient, CloseReleasesABlockedPublisher) {
  const std::uint16_t port = Peer::FreePort();
  TestClient t(port);
  // Undoes the constructor's non-blocking setting, since this test needs a Publish that waits.
  // With no broker on the port the queue stays full.
  t.cli->SetNonBlocking(false);
  t.Connect();
  for (int i = 0; i < 10000; ++i)
    ASSERT_TRUE(t.cli->Publish(rill::NewMessage("e", "r", "x")));
  // The launch policy forces a real thread. A deferred call would not start until get(), and
  // wait_for would not report a timeout.
  auto blocked = std::async(std::launch::async,
                            [&] { return t.cli->Publish(rill::NewMessage("e", "r", "waits")); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "a full queue makes it wait";
  t.cli->Close();
  // Close has to wake the waiting Publish, which then returns false; otherwise get() would block
  // forever.
  EXPECT_FALSE(blocked.get());
}

}  // namespace
