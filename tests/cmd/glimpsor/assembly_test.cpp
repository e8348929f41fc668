// The assembled service end to end: the built binary with a loopback Rill broker and a metrics
// trap. Log entries and request spans reach the broker in their wire forms, /stats hands out the
// delta and the cumulative documents, a positive statistics interval submits to the trap, and a
// broker that refuses the login or is not running leaves the service answering as usual.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/wire_decoder.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace glimpsor {
namespace {

using e2e::Binary;
using testing::Eventually;
using testing::FreePort;
using ::testing::HasSubstr;
using testing::HttpRequest;
using testing::HttpResponse;
using ::testing::MatchesRegex;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using std::chrono::seconds;

// The same string serves as the listen address given to the binary and as the authority of the
// request URLs, so a test cannot talk to another address than the one it configured.
std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Sets just the URL and the headers, so everything else stays at HttpRequest's defaults. `target`
// must begin with "/", since it is appended directly to the port, and each header is one complete
// "Name: value" string.
HttpResponse Call(std::uint16_t port, const std::string& target,
                  std::vector<std::string> headers = {}) {
  HttpRequest req;
  req.url = "http://" + Addr(port) + target;
  req.headers = std::move(headers);
  return testing::Send(req);
}

// The host tag of a metric must match the service's own to the letter, so it is read from the
// system here. The buffer starts zeroed and its last byte is withheld from gethostname, which
// keeps the result terminated even when a long name is cut.
std::string Host() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

// A metric name as the service builds it.
std::string Metric(const std::string& metric, const std::string& kind, const std::string& op) {
  // Metric("requests", "get", "stats") on a host named h gives
  // "requests|ST[component:glimpsor,service:glimpsor,host:h,kind:get,operation:stats]". The result
  // is used as a JSON key, so the order of the tags matters, and an empty `op` still leaves
  // "operation:" in place.
  return metric + "|ST[component:glimpsor,service:glimpsor,host:" + Host() + ",kind:" + kind +
         ",operation:" + op + "]";
}

// Wall clock time, because it is compared with timestamps taken in another process; the value is
// in microseconds since the epoch, the unit of the span's time fields.
std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the broker received on `route`.
std::vector<rill_broker::Record> OnRoute(const rill_broker::Peer& peer, const std::string& route) {
  std::vector<rill_broker::Record> out;
  for (auto& r : peer.Records())
    if (r.route == route) out.push_back(std::move(r));
  return out;
}

// The published log entries on `route` whose message is `message`.
std::vector<OrderedJson> Entries(const rill_broker::Peer& peer, const std::string& route,
                                 const std::string& message) {
  std::vector<OrderedJson> out;
  for (const auto& r : OnRoute(peer, route)) {
    // Parsing with exceptions off turns a payload that is not JSON into a discarded value, which
    // the next line skips. The ordered type keeps the keys as they stand in the text, and the key
    // order check of the log test depends on that.
    OrderedJson j = OrderedJson::parse(r.payload, nullptr, false);
    if (!j.is_discarded() && j.value("message", "") == message) out.push_back(j);
  }
  return out;
}

// A decoded binary annotation.
struct Tag {
  std::string value;
  // No expected annotation has type -1, so a Tag that was never filled in cannot pass a type
  // check.
  std::int64_t type = -1;
  bool has_host = false;
  testing::wire::Struct host;  // the endpoint, when present
};

// Field 8 of the span lists the binary annotations; in each, 1 is the key, 2 the value, 3 the type
// and 4 the optional endpoint. at() throws when a required field is absent. A repeated key
// overwrites the earlier one, so the map's size counts distinct keys.
std::map<std::string, Tag> Tags(const testing::wire::Struct& span) {
  std::map<std::string, Tag> out;
  for (const auto& item : span.at(8).Lst().items) {
    const auto& ba = item.Rec();
    Tag t{ba.at(2).Str(), ba.at(3).Int(), ba.count(4) == 1, {}};
    if (t.has_host) t.host = ba.at(4).Rec();
    out[ba.at(1).Str()] = t;
  }
  return out;
}

// One run of the binary against an accepting broker; shared by the tests of the suite, which
// each look at their own requests (distinct trace ids and paths).
class AssemblyWithBroker : public ::testing::Test {
 protected:
  // The broker starts first because its port goes into the binary's settings. Startup success is
  // kept in ready_ instead of being asserted here, so SetUp can fail each test with the captured
  // output.
  static void SetUpTestSuite() {
    rill_broker::Options opts;
    opts.hb_count = -1;  // keep the command connection alive for the whole run
    peer_ = new rill_broker::Peer(opts);
    port_ = FreePort();
    // No test of the suite asks for a capture: they call the health and statistics endpoints, an
    // unrouted path, and "/" without a target, so zero workers are enough.
    binary_ = new Binary({{"GLIMPSOR_SERVER_ADDRESS", Addr(port_)},
                          {"GLIMPSOR_WORKERS", "0"},
                          {"GLIMPSOR_SERVICE_COMMIT_ID", "e2ecommit"},
                          {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
                          {"GLIMPSOR_RILL_PORT", std::to_string(peer_->Port())},
                          {"GLIMPSOR_RILL_PASS", kPass}});
    ready_ = !binary_->WaitFor("glimpsor server listening on " + Addr(port_)).empty();
  }

  static void TearDownTestSuite() {
    // The order matters: the service is stopped and waited for while the broker still runs, so its
    // log is complete when searched and the broker's own shutdown cannot cause a "rill:" line. The
    // broker goes last.
    binary_->Signal(SIGTERM);
    EXPECT_EQ(binary_->WaitExit(), 0) << binary_->Output();
    // A healthy broker leaves no complaint in the log, and the password is never written.
    EXPECT_TRUE(binary_->Find({"rill:"}).empty()) << binary_->LogText();
    EXPECT_THAT(binary_->LogText(), ::testing::Not(HasSubstr(kPass)));
    delete binary_;
    binary_ = nullptr;
    peer_->Stop();
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(ready_) << binary_->Output() << binary_->LogText(); }

  static constexpr const char* kPass = "e2e-broker-pass-71";
  // Both objects are owned by the suite: created in SetUpTestSuite and deleted in
  // TearDownTestSuite, which fixes the order in which they end.
  static inline rill_broker::Peer* peer_ = nullptr;
  static inline Binary* binary_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline bool ready_ = false;
};

TEST_F(AssemblyWithBroker, LogEntriesArePublishedOnTheTraceRoute) {
  // The broker is shared, so this id must not be used by another test of the suite; the exact
  // counts of entries on the route below rely on it.
  const std::string trace = "463ac35c9f6413ad";
  const std::string route = "logs.glimpsor." + trace;
  HttpResponse r = Call(port_, "/health", {"X-B3-TraceId: " + trace});
  ASSERT_EQ(r.status, 200) << r.error;

  // The answer to the request does not prove that its log entry has reached the broker, so the
  // test polls for it.
  ASSERT_TRUE(Eventually([&] { return !Entries(*peer_, route, "request processed").empty(); }))
      << "records received: " << peer_->RecordCount();
  for (const auto& rec : OnRoute(*peer_, route)) {
    EXPECT_EQ(rec.exchange, "logging");
    EXPECT_TRUE(rec.payload.ends_with("}\n")) << rec.payload;
  }
  auto processed = Entries(*peer_, route, "request processed");
  ASSERT_EQ(processed.size(), 1u);
  const OrderedJson& e = processed[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items())
    keys.push_back(k);
  // The comparison is exact in names and order, which also proves that a successful request has no
  // "error" member; the failing request of the span test does have one.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "message", "data"})) << e.dump();
  // Level 4 is INFO, as the "[INFO ]" line looked up in the log file below shows; a smaller number
  // is more severe, ERROR being 2 in the span test.
  EXPECT_EQ(e["level"], 4);
  EXPECT_THAT(e["time"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(e["data"]["trace_id"], trace);
  EXPECT_EQ(e["data"]["uri"], "/health");
  EXPECT_EQ(e["data"]["kind"], "GET");
  EXPECT_TRUE(e["data"].contains("latency")) << e.dump();
  EXPECT_TRUE(e["data"].contains("remote")) << e.dump();

  // The DEBUG line of the same request is published too (the log level lets it through).
  auto received = Entries(*peer_, route, "request received");
  // There is no wait here: the entry for the start of the request is expected to have arrived
  // before the one for its end, which was awaited above.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["level"], 5);

  // The same entry is the one written to the file.
  EXPECT_EQ(binary_->Find({"[INFO ] request processed", "\"trace_id\":\"" + trace + "\""}).size(),
            1u);

  // Without a B3 header the route carries the request's generated trace id.
  ASSERT_EQ(Call(port_, "/health-check").status, 200);
  // The generated id is not known to the caller, so the route cannot be computed; the entry is
  // found by its uri among all records instead.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& rec : peer_->Records()) {
      OrderedJson j = OrderedJson::parse(rec.payload, nullptr, false);
      if (j.is_discarded() || j.value("message", "") != "request processed") continue;
      if (j["data"].value("uri", "") == "/health-check") return true;
    }
    return false;
  }));
  for (const auto& rec : peer_->Records()) {
    OrderedJson j = OrderedJson::parse(rec.payload, nullptr, false);
    if (j.is_discarded() || j.value("message", "") != "request processed" ||
        j["data"].value("uri", "") != "/health-check") {
      continue;
    }
    std::string id = j["data"]["trace_id"];
    // The dashed form with a 4 at the head of the third group is a version 4 UUID. It appears in
    // the route unchanged, dashes included, unlike the bare hexadecimal id of a B3 header.
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
    EXPECT_EQ(rec.route, "logs.glimpsor." + id);
  }
}

TEST_F(AssemblyWithBroker, RequestSpansArePublishedAsZipkinThrift) {
  // `before` and `after` enclose both requests, so each span's start, and its start plus duration,
  // must fall between them.
  const std::int64_t before = NowMicros();
  HttpResponse ok = Call(port_, "/health/",
                         {"X-B3-TraceId: 5af7183fb1d4cf5f", "X-B3-SpanId: 0020000000000001",
                          "X-B3-ParentSpanId: 0010000000000001"});
  ASSERT_EQ(ok.status, 200) << ok.error;
  // An error answer, with header names in lower case and values quoted and prefixed with 0x.
  HttpResponse bad =
      Call(port_, "/",
           {"x-b3-traceid: \"0x0a3ac35c9f6413ad\"", "x-b3-spanid: 0x00000000000000bb",
            "x-b3-parentspanid: 00000000000000aa"});
  ASSERT_EQ(bad.status, 400) << bad.error;
  const std::int64_t after = NowMicros();

  // The route holds the trace id in base 16 without leading zeros.
  const std::string ok_route = "zipkin.thrift.5af7183fb1d4cf5f";
  // The header value "0x0a3ac35c9f6413ad" loses its quotes, its prefix and, on this route, its
  // leading zero, leaving 15 digits. The log route at the end of the test keeps all 16.
  const std::string bad_route = "zipkin.thrift.a3ac35c9f6413ad";
  ASSERT_TRUE(Eventually([&] {
    return !OnRoute(*peer_, ok_route).empty() && !OnRoute(*peer_, bad_route).empty();
  })) << "records received: "
      << peer_->RecordCount();

  // `parent` is the id sent as X-B3-SpanId, not the one sent as X-B3-ParentSpanId: the service's
  // span is a child of the caller's span, so the ids ending in 0010000000000001 and aa are not
  // expected here.
  struct Case {
    std::string route;
    std::uint64_t trace, parent;
    std::string name, url;
    bool error;
  } cases[] = {
      {ok_route, 0x5af7183fb1d4cf5fULL, 0x0020000000000001ULL, "health", "/health/", false},
      {bad_route, 0x0a3ac35c9f6413adULL, 0xbbULL, "image", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto recs = OnRoute(*peer_, c.route);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].exchange, "logging");
    testing::wire::Struct span;
    try {
      // The decoder throws on a malformed payload; catching it here fails the test with the reason
      // and the route from SCOPED_TRACE.
      span = testing::wire::DecodeStruct(recs[0].payload);
    } catch (const std::exception& e) {
      FAIL() << "undecodable span: " << e.what();
    }
    // Fields are read by their Thrift numbers: 1 trace id, 3 name, 4 span id, 5 parent id, 10
    // start and 11 duration. Thrift integers are signed, so ids are cast to compare them as
    // unsigned 64-bit values.
    EXPECT_EQ(static_cast<std::uint64_t>(span.at(1).Int()), c.trace);
    EXPECT_EQ(span.at(3).Str(), c.name);
    ASSERT_EQ(span.count(5), 1u) << "no parent id";
    EXPECT_EQ(static_cast<std::uint64_t>(span.at(5).Int()), c.parent);
    EXPECT_NE(static_cast<std::uint64_t>(span.at(4).Int()), c.parent) << "a new span of its own";
    EXPECT_TRUE(span.at(6).Lst().items.empty()) << "no annotations";
    ASSERT_EQ(span.count(10), 1u);
    EXPECT_GE(span.at(10).Int(), before);
    EXPECT_LE(span.at(10).Int(), after);
    ASSERT_EQ(span.count(11), 1u);
    EXPECT_GE(span.at(11).Int(), 0);
    EXPECT_LE(span.at(10).Int() + span.at(11).Int(), after);
    EXPECT_EQ(span.count(9), 0u) << "debug is never set";
    EXPECT_EQ(span.count(12), 0u) << "no high trace id";

    auto tags = Tags(span);
    ASSERT_EQ(tags.count("lc"), 1u);
    EXPECT_EQ(tags["lc"].value, "glimpsor");
    // In Zipkin's annotation types 6 is a string and 0, used by the "error" tag below, a boolean.
    EXPECT_EQ(tags["lc"].type, 6);
    ASSERT_TRUE(tags["lc"].has_host);
    // The local endpoint: the service's name, port 0, an IPv4 address.
    const auto& host = tags["lc"].host;
    EXPECT_EQ(host.at(3).Str(), "glimpsor");
    EXPECT_EQ(host.at(2).Int(), 0);
    // The address itself depends on the machine, so just its wire type is checked; 8 is Thrift's
    // code for a 32-bit integer.
    EXPECT_EQ(host.at(1).type, 8);
    const std::pair<std::string, std::string> texts[] = {
        {"component", "glimpsor"}, {"http.method", "get"},  {"http.url", c.url},
        {"peer.service", c.name},  {"span.kind", "client"},
    };
    for (const auto& [key, value] : texts) {
      // The presence check comes before operator[], which would otherwise insert an empty Tag and
      // distort the size checks below.
      ASSERT_EQ(tags.count(key), 1u) << key;
      EXPECT_EQ(tags[key].value, value) << key;
      EXPECT_EQ(tags[key].type, 6) << key;
      EXPECT_FALSE(tags[key].has_host) << key;
    }
    if (c.error) {
      ASSERT_EQ(tags.count("http.status_code"), 1u);
      EXPECT_EQ(tags["http.status_code"].value, "400");
      EXPECT_EQ(tags["http.status_code"].type, 6);
      ASSERT_EQ(tags.count("error"), 1u);
      // A boolean annotation carries its value as one raw byte, so true is the byte 1 and not the
      // text "true".
      EXPECT_EQ(tags["error"].value, std::string(1, '\x01'));
      EXPECT_EQ(tags["error"].type, 0);
      // "lc" and the five texts make 6 tags; an error adds "http.status_code" and "error", giving
      // 8. The exact size rules out any further tag.
      EXPECT_EQ(tags.size(), 8u);
    } else {
      EXPECT_EQ(tags.count("http.status_code"), 0u);
      EXPECT_EQ(tags.count("error"), 0u);
      EXPECT_EQ(tags.size(), 6u);
    }
  }

  // The error answer's ERROR entry is published under the normalised trace id, with the
  // error record in it.
  const std::string log_route = "logs.glimpsor.0a3ac35c9f6413ad";
  ASSERT_TRUE(
      Eventually([&] { return !Entries(*peer_, log_route, "invalid target url: ").empty(); }));
  // Entries compares the whole message, so the text must end right after the colon and space: the
  // request to "/" named no target that could follow.
  OrderedJson e = Entries(*peer_, log_route, "invalid target url: ").at(0);
  EXPECT_EQ(e["level"], 2);
  ASSERT_TRUE(e.contains("error")) << e.dump();
  EXPECT_EQ(e["error"]["code"], (Json{{"name", "InvalidParameter"}, {"status", 400}}));
  EXPECT_EQ(e["data"]["trace_id"], "0a3ac35c9f6413ad");
}

TEST_F(AssemblyWithBroker, StatsDocumentsResetAndAccumulate) {
  // Two unrouted requests on a path of this test's own: counted by status and endpoint.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Call(port_, "/e2e-stats-probe").status, 404);
  const std::string probe = Metric("status_code", "404", "e2e-stats-probe");
  // The counts below depend on the order of the calls: a request to the statistics endpoint is
  // already counted in the document it returns, and no other test of the suite calls that
  // endpoint.
  const std::string stats_requests = Metric("requests", "get", "stats");

  auto get = [&](const std::string& target) {
    HttpResponse r = Call(port_, target);
    EXPECT_EQ(r.status, 200) << target << " " << r.error << r.body;
    EXPECT_TRUE(r.body.ends_with("}\n")) << target << ": " << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << target << ": " << r.body;
    // Falling back to an empty object lets the later lookups by name run after a bad answer, which
    // has already been reported by the expectations above.
    return j.is_object() ? j : Json::object();
  };

  Json first = get("/stats");
  EXPECT_EQ(first[probe], (Json{{"_type", "L"}, {"_value", 2}})) << first.dump();
  EXPECT_EQ(first[Metric("status_code", "error", "e2e-stats-probe")]["_type"], "h");
  EXPECT_EQ(first[stats_requests], (Json{{"_type", "L"}, {"_value", 1}})) << first.dump();
  EXPECT_EQ(first[Metric("commit_id", "server", "stats")],
            (Json{{"_type", "s"}, {"_value", "e2ecommit"}}));
  for (const char* name : {"alloc", "total_alloc", "threads"}) {
    const Json& m = first[Metric(name, "server", "stats")];
    EXPECT_EQ(m.value("_type", ""), "L") << name << ": " << first.dump();
    EXPECT_GT(m.value("_value", 0), 0) << name;
  }
  EXPECT_GE(first[Metric("total_alloc", "server", "stats")].value("_value", 0),
            first[Metric("alloc", "server", "stats")].value("_value", 0));
  EXPECT_GE(first[Metric("threads", "server", "stats")].value("_value", 0), 2)
      << "the server runs more than its main thread";

  // The second document holds only what happened since the first.
  Json second = get("/stats/");
  // A counter with nothing new is left out of the delta document altogether, not reported as 0.
  EXPECT_FALSE(second.contains(probe)) << second.dump();
  // The count is 1 and not 2: the first document reset it, and this request has added itself. The
  // path with a trailing slash counts under the same operation.
  EXPECT_EQ(second[stats_requests], (Json{{"_type", "L"}, {"_value", 1}})) << second.dump();
  const Json& latency = second[Metric("latency", "get", "stats")];
  EXPECT_EQ(latency.value("_type", ""), "h") << second.dump();
  ASSERT_TRUE(latency["_value"].is_array());
  // The one sample belongs to the first statistics request: its latency was not known until its
  // own document was finished, and the latency of the current request is not known yet.
  ASSERT_EQ(latency["_value"].size(), 1u);
  EXPECT_THAT(latency["_value"][0].get<std::string>(), MatchesRegex("H\\[.*\\]=1"));
  for (const char* name : {"alloc", "total_alloc", "threads", "commit_id"})
    EXPECT_TRUE(second.contains(Metric(name, "server", "stats"))) << name;

  // ?all holds everything since start; all=False is the delta document again.
  Json all = get("/stats?all");
  EXPECT_EQ(all[probe], (Json{{"_type", "L"}, {"_value", 2}})) << all.dump();
  // Three so far: the two delta requests and this one.
  EXPECT_EQ(all[stats_requests], (Json{{"_type", "L"}, {"_value", 3}})) << all.dump();
  EXPECT_EQ(all[Metric("commit_id", "server", "stats")]["_value"], "e2ecommit");
  Json delta = get("/stats?all=False");
  EXPECT_FALSE(delta.contains(probe)) << delta.dump();
  // Two, this request and the "?all" one before it, which shows that reading the cumulative
  // document does not reset the delta.
  EXPECT_EQ(delta[stats_requests], (Json{{"_type", "L"}, {"_value", 2}})) << delta.dump();
  Json all0 = get("/stats?all=0");
  // Five is every statistics request so far, so "all=0" still selects the cumulative document; a
  // delta would hold 1 here.
  EXPECT_EQ(all0[stats_requests], (Json{{"_type", "L"}, {"_value", 5}})) << all0.dump();
}

// Statistics submitted to the trap every second, with the broker port closed: the service
// answers as usual and the log holds nothing about the broker.
TEST(Assembly, SubmitsStatisticsToTheTrapWithTheBrokerDown) {
  auto trap = support::TrapServer::StartHttp();
  std::uint16_t port = FreePort();
  // The broker port is a free one on which the test starts nothing, so the service finds no broker
  // there.
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_WORKERS", "0"},
            {"GLIMPSOR_STATS_INTERVAL", "1s"},
            {"GLIMPSOR_STATS_SUBMISSION_URL", trap->URL("/write/glimpsor-e2e")},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(rill_broker::Peer::FreePort())}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();

  ASSERT_EQ(Call(port, "/health").status, 200);
  HttpResponse bad = Call(port, "/");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("\"InvalidParameter\""));

  const std::string health = Metric("requests", "get", "health");
  std::optional<support::TrapRequest> hit;
  // Submissions made before the request do not hold its counter, so every one received is searched
  // and the first match is copied out. The result of the wait is not used, as `hit` tells the
  // same; a minute leaves ample room for a one second interval.
  Eventually(
      [&] {
        for (const auto& req : trap->Requests()) {
          Json j = Json::parse(req.body, nullptr, false);
          if (j.is_object() && j.contains(health)) {
            hit = req;
            return true;
          }
        }
        return false;
      },
      seconds(60));
  ASSERT_TRUE(hit) << "requests at the trap: " << trap->RequestCount() << "\n" << g.LogText();
  EXPECT_EQ(hit->method, "PUT");
  EXPECT_EQ(hit->target, "/write/glimpsor-e2e");
  EXPECT_EQ(hit->Header("Content-Type"), "application/json");
  EXPECT_EQ(hit->Header("Accept"), "application/json");
  Json doc = Json::parse(hit->body);
  EXPECT_EQ(doc[health]["_type"], "L");
  EXPECT_EQ(doc[health]["_value"], 1);
  // The operation of "/" is empty in the metric name, although the span for the same path is named
  // "image".
  EXPECT_EQ(doc[Metric("status_code", "400", "")]["_value"], 1) << doc.dump();

  EXPECT_TRUE(g.Find({"error sending metrics"}).empty()) << g.LogText();
  g.Signal(SIGTERM);
  // Waiting for the exit first means the search for "rill:" covers the shutdown as well.
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  EXPECT_TRUE(g.Find({"rill:"}).empty()) << g.LogText();
}

// A broker that refuses the login: the service keeps answering, the refusal is logged without
// the password, and nothing is published.
TEST(Assembly, ARefusingBrokerLeavesTheServiceWorking) {
  rill_broker::Options refuse;
  // These two bytes replace the broker's answer to the login; the service reports them as
  // "auth:proto_error", which the end of the test looks for.
  refuse.auth_answer = std::vector<std::uint8_t>{0xee, 0xee};
  rill_broker::Peer peer(refuse);
  const std::string pass = "e2e-refused-pass-93";
  std::uint16_t port = FreePort();
  Binary g({{"GLIMPSOR_SERVER_ADDRESS", Addr(port)},
            {"GLIMPSOR_WORKERS", "0"},
            {"GLIMPSOR_RILL_HOST", "127.0.0.1"},
            {"GLIMPSOR_RILL_PORT", std::to_string(peer.Port())},
            {"GLIMPSOR_RILL_PASS", pass}});
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();
  // Waiting for this line makes sure the login has been refused before the first request is sent,
  // so the answers below are given in that state.
  ASSERT_FALSE(g.WaitFor("[ERROR] rill: unable to authenticate with rill").empty()) << g.LogText();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(port, "/health", {"X-B3-TraceId: 1111222233334444"}).status, 200);
    EXPECT_EQ(Call(port, "/").status, 400);
  }
  EXPECT_FALSE(g.WaitFor("[INFO ] request processed").empty());

  auto auths = peer.Auths();
  ASSERT_FALSE(auths.empty());
  // No user is configured above, so "glimpsor" is the service's default. Just the first login is
  // examined, since the number of attempts is not fixed.
  EXPECT_EQ(auths[0].user, "glimpsor");
  EXPECT_EQ(auths[0].pass, pass);
  // A refused login must stop the service before it opens a data connection, so no record can have
  // arrived either.
  EXPECT_EQ(peer.DataConnections(), 0);
  EXPECT_EQ(peer.RecordCount(), 0u);

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  std::string log = g.LogText();
  EXPECT_THAT(log, ::testing::Not(HasSubstr(pass)));
  // The wait for the refusal above guarantees at least one such line, so the loop is not empty.
  // The lines must concern the login alone and carry no trace id, as they belong to no request.
  for (const auto& line : g.Find({"rill:"})) {
    EXPECT_THAT(line, HasSubstr("auth:proto_error")) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("trace_id"))) << line;
  }
}

}  // namespace
}  // namespace glimpsor
