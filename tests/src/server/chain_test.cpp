// The middleware chain, the error responder and the health and statistics endpoints, driven
// directly as coroutines with real collaborators (memory log sink, memory metrics recorder, the
// OpenTracing mock tracer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "lib/core/text.hpp"
#include "src/errors/request.hpp"
#include "src/pool/mark.hpp"
#include "src/pool/pool.hpp"
#include "src/server/access_tokens.hpp"
#include "src/server/capture_load.hpp"
#include "src/server/endpoints.hpp"
#include "src/server/hosts.hpp"
#include "src/server/middleware.hpp"
#include "src/server/respond.hpp"
#include "src/server/routes.hpp"
#include "src/server/signing.hpp"
#include "src/stats/tracer/tracer.hpp"
#include "tests/src/server/fixtures.hpp"

namespace glimpsor::server {
namespace {

using ::testing::HasSubstr;
using testing::MakeRequest;
using testing::MemorySink;
using ::testing::Not;
using testing::RunHandler;
using testing::TestTelemetry;

// A real Server and its Router over a memory log sink, set to debug level so that tests can look
// for debug lines too. Given a TestTelemetry, the assembler hands that same object to the server,
// and the test reads its recorder and spans afterwards. Given none, the assembler stays
// default-constructed and the server runs without telemetry.
struct Fixture {
  explicit Fixture(std::shared_ptr<TestTelemetry> t = nullptr, config::Settings settings = {})
      : tel(std::move(t)) {
    sink = std::make_shared<MemorySink>();
    log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
    Server::Assembler assemble;
    if (tel) {
      assemble = [t = tel](const config::Settings&, const std::shared_ptr<logger::Logger>&) {
        return Server::Assembly{nullptr, t};
      };
    }
    auto made = Server::New(std::move(settings), log, assemble);
    // EXPECT rather than ASSERT: a failed ASSERT returns from the enclosing function, which
    // GoogleTest cannot do inside a constructor. The failure's text is read only when the check
    // does not hold.
    EXPECT_TRUE(made.Ok()) << made.Failure()->Text();
    srv = *made;
    router = std::make_unique<Router>(*srv);
  }
  // The route table's router over the server, as Serve builds it.
  Handler Mux() {
    // The handler holds a bare pointer to the router, so it must not outlive the fixture. The
    // tests keep to this by passing Mux() straight to RunHandler, which is done with it before the
    // fixture goes out of scope.
    return
        [r = router.get()](ResponseWriter& w, Request req) { return r->Handle(w, std::move(req)); };
  }

  // The order of the members matters: they are destroyed from last to first, so the router, which
  // was built over *srv, goes before the fixture lets go of the server, and the server before the
  // log, the sink and the telemetry.
  std::shared_ptr<TestTelemetry> tel;
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<logger::Log> log;
  std::shared_ptr<Server> srv;
  std::unique_ptr<Router> router;
};

// Reads a response body as JSON and checks its ending first: each document is an object closed by
// one newline. Blank space after a document is legal JSON, so parsing alone would not notice a
// change in that ending.
core::Json ParseBody(const ResponseWriter& w) {
  EXPECT_TRUE(w.Body().ends_with("}\n")) << w.Body();
  return core::Json::parse(w.Body());
}

// The refusal comes back as a failed Result that holds an Error, here with the code name "Log" and
// status 500. The pointer from AsError is asserted before use, since a failure of another kind
// would give none.
TEST(ServerNew, RefusesAnAbsentLogger) {
  auto made = Server::New(config::Settings{}, nullptr);
  ASSERT_FALSE(made.Ok());
  const auto* e = errors::AsError(made.Failure());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code.name, "Log");
  EXPECT_EQ(e->code.status, 500);
  EXPECT_EQ(e->msg, "invalid logger");
}

// The failure that comes out is compared with the very one the assembler returned, not by code or
// message, so New has to pass it on as it is. Wrapping it in a new error would break this test
// even if the text stayed the same.
TEST(ServerNew, FailsWithTheAssemblyFailure) {
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, std::make_shared<MemorySink>());
  auto failure = errors::Share(errors::New(errors::ErrStats, "unable to setup server telemetry"));
  auto made = Server::New(config::Settings{}, log,
                          [&](const config::Settings&, const std::shared_ptr<logger::Logger>&)
                              -> errors::Result<Server::Assembly> { return failure; });
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Failure(), failure);
}

TEST(HeaderHandler, SetsTheServiceAndCorsHeaders) {
  config::Settings settings;
  settings.service_version = "v9.9.9";
  settings.service_commit_id = "abc123";
  Fixture f(nullptr, settings);
  // The request carries no trace header, so the id the inner handler sees has to be made by the
  // header handler and put into the context before the inner handler runs. The pattern below asks
  // for a version 4 UUID: the third group starts with 4.
  std::string seen_trace;
  Handler inner = [&](ResponseWriter& w, Request r) -> asio::awaitable<void> {
    seen_trace = request::ContextTraceID(r.Ctx()).Value();
    w.Write("ok");
    co_return;
  };
  auto w = RunHandler(HeaderHandler(*f.srv, inner), MakeRequest("GET", "/x"));
  const Headers& h = w.SentHeader();
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
            "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, "
            "User-Agent, X-Quorvant-Auth-Token, X-Quorvant-App-Name, X-Quorvant-Account-Id");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
  EXPECT_EQ(h.Get("Vary"), "Origin");
  // The value depends on the machine or process that runs the test, so it is checked for being
  // present and for being the same under both header names, not for a fixed text.
  EXPECT_FALSE(h.Get("X-Quorvant-Server").empty());
  EXPECT_EQ(h.Get("X-Service-Instance"), h.Get("X-Quorvant-Server"));
  EXPECT_EQ(h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Get("X-Quorvant-Glimpsor-Version"), "v9.9.9");
  EXPECT_EQ(h.Get("X-Quorvant-Tag"), "abc123");
  EXPECT_THAT(seen_trace, ::testing::MatchesRegex(
                              "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
}

TEST(HeaderHandler, EchoesOnlyOriginsOfTheServiceDomains) {
  config::Settings settings;
  settings.service_domains = {"quorvant.com", "quorvant.io"};
  Fixture f(nullptr, settings);
  struct Case {
    std::string origin;
    bool echoed;
  } cases[] = {
      {"https://quorvant.com", true},
      {"https://app.quorvant.io:8443", true},
      {"http://a.b.QUORVANT.com", true},
      {"https://evilquorvant.com", false},
      {"https://quorvant.com.evil.net", false},
      {"https://evil.net/quorvant.com", false},
      {"https://quorvant.io@evil.net", false},
      {"null", false},
      {"quorvant.com", false},
      {"", false},
  };
  Handler inner = [](ResponseWriter&, Request) -> asio::awaitable<void> { co_return; };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto w = RunHandler(HeaderHandler(*f.srv, inner), MakeRequest("GET", "/", "", headers));
    EXPECT_EQ(w.SentHeader().Get("Access-Control-Allow-Origin"), c.echoed ? c.origin : "*")
        << c.origin;
  }
}

// The header handler answers OPTIONS itself, before it looks at the maintenance setting, so a
// browser's preflight gets status 200 in both states. The answer has five header fields and leaves
// out the service's tag and the content type, and it is not logged, even at debug level.
TEST(HeaderHandler, AnswersOptionsWithoutRunningTheChainEvenInMaintenance) {
  for (bool maintenance : {false, true}) {
    config::Settings settings;
    settings.service_maintenance = maintenance;
    Fixture f(nullptr, settings);
    bool ran = false;
    Handler inner = [&](ResponseWriter&, Request) -> asio::awaitable<void> {
      ran = true;
      co_return;
    };
    auto w = RunHandler(HeaderHandler(*f.srv, inner), MakeRequest("OPTIONS", "/anything"));
    EXPECT_FALSE(ran);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.SentHeader().Fields().size(), 5u);
    EXPECT_FALSE(w.SentHeader().Has("X-Quorvant-Tag"));
    EXPECT_FALSE(w.SentHeader().Has("Content-Type"));
    EXPECT_TRUE(f.sink->Lines().empty());
  }
}

// The accepted spellings are exact: "true", "True" and "TRUE" switch maintenance on, but "tRUE"
// does not, and neither do "yes" and "on". The request goes to /health through the route table, so
// the 503 also shows that health checks are not exempt from maintenance. That answer is a plain
// status document, not the error document with a code and a message.
TEST(HeaderHandler, MaintenanceSpellings) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true},    {"t", true},    {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true}, {"yes", false},   {"on", false},
               {"ON", false},  {"0", false},   {"False", false}, {"tRUE", false}};
  for (const auto& c : cases) {
    config::Settings settings;
    settings.service_maintenance = config::ParseBool(c.value);
    Fixture f(nullptr, settings);
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/health"));
    if (c.on) {
      EXPECT_EQ(w.Status(), 503) << c.value;
      EXPECT_EQ(w.Body(),
                "{\"status\":\"The service is currently undergoing maintenance, please try back "
                "later\"}\n");
      EXPECT_EQ(w.SentHeader().Get("X-Quorvant-Tag"), "none");
      EXPECT_EQ(w.SentHeader().Get("X-Quorvant-Glimpsor-Version"), "dev");
      EXPECT_TRUE(f.sink->Lines().empty()) << "the maintenance answer is not logged";
    } else {
      EXPECT_EQ(w.Status(), 200) << c.value;
    }
  }
}

TEST(RespondError, SendsTheErrorWithoutItsCauseAndLogsItWithIt) {
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel);
  auto cause = errors::Share(errors::New(errors::ErrNotFound, "inner <thing>"));
  // The wrap asks for ErrServer, status 500, around an error that has NotFound, status 404. The
  // client sees the outer message with the inner code, and the inner text is kept for the log
  // alone.
  auto err = errors::Share(errors::Wrap(cause, errors::ErrServer, "outer & message"));
  auto r = MakeRequest("POST", "/v3/foo/bar", "", {}, "the body");
  // No chain runs in this test, so the body is put under its context key by hand, where an
  // endpoint behind the full chain would find it.
  r = r.WithContext(core::Context::WithValue(r.Ctx(), request::CtxKeyRequestBody, r.SharedBody()));
  ResponseWriter w;
  // Set beforehand, as the header handler does for every route, to show that RespondError replaces
  // the value with the one for error documents, which has no charset.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  RespondError(*f.srv, err, w, r);
  EXPECT_EQ(w.Status(), 404);  // the wrapped error keeps the inner code
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
  core::Json body = ParseBody(w);
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(body["code"], (core::Json{{"name", "NotFound"}, {"status", 404}}));
  EXPECT_EQ(body["message"], "outer & message");
  EXPECT_THAT(w.Body(), HasSubstr("outer \\u0026 message"));

  auto lines = f.sink->Find({"[ERROR] outer & message"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"error\":{\"code\":{\"name\":\"NotFound\""));
  EXPECT_THAT(lines[0], HasSubstr("inner \\u003cthing\\u003e"));
  EXPECT_THAT(lines[0], HasSubstr("\"kind\":\"POST\""));
  EXPECT_THAT(lines[0], HasSubstr("\"remote\":\"127.0.0.1:40000\""));
  EXPECT_THAT(lines[0], HasSubstr("\"request\":\"the body\""));
  EXPECT_THAT(lines[0], HasSubstr("\"uri\":\"/v3/foo/bar\""));

  // Counted under the endpoint after the version segment.
  auto name = [&](std::string kind) { return tel->Metric("status_code", kind, "foo"); };
  // One error is recorded twice: its status as a value in the series "error", and as a counter
  // named after the status itself. The path /v3/foo/bar gives the endpoint "foo", as the version
  // segment is skipped and what follows "foo" is dropped.
  EXPECT_EQ(tel->recorder->values[name("error")], std::vector<double>{404});
  EXPECT_EQ(tel->recorder->counters[name("404")], 1u);
}

// A failure that is no Error has no code of its own, so it is given Server with status 500, and
// its text becomes the message. As there is no cause under it, the client's document has no
// "error" member here either.
TEST(RespondError, WrapsAPlainFailureAsAServerError) {
  Fixture f;
  ResponseWriter w;
  RespondError(*f.srv, errors::Plain("disk on fire"), w, MakeRequest("GET", "/"));
  EXPECT_EQ(w.Status(), 500);
  core::Json body = ParseBody(w);
  EXPECT_EQ(body["code"]["name"], "Server");
  EXPECT_EQ(body["message"], "disk on fire");
  EXPECT_FALSE(body.contains("error"));
}

TEST(RecordErrorStats, EndpointOfThePath) {
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel);
  // The endpoint is the first segment of the path, or the second when the first is a version and
  // something follows it: /v2/graph gives "graph", but /v2 alone stays "v2". Characters outside
  // the allowed set each turn into "_", so "p:1,kind:x" becomes "p_1_kind_x" and cannot bring a
  // separator into a metric's name.
  struct Case {
    std::string path, endpoint;
  } cases[] = {{"/", ""},
               {"/stats", "stats"},
               {"/v2/graph", "graph"},
               {"/v3/foo/bar", "foo"},
               {"/v2", "v2"},
               {"/a/b", "a"},
               {"*", "_"},  // kept to [A-Za-z0-9_.-]
               {"/p:1,kind:x", "p_1_kind_x"}};
  for (const auto& c : cases) {
    RecordErrorStats(*f.srv, errors::New(errors::ErrUnavailable, "x"), MakeRequest("GET", c.path));
    // One recorder serves the whole table, so each count can be exactly 1 only because no two rows
    // give the same endpoint. A new row has to keep to that, or take the earlier count into
    // account.
    EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "503", c.endpoint)], 1u) << c.path;
  }
}

TEST(RecordErrorStats, TagsTheRequestSpan) {
  auto tel = std::make_shared<TestTelemetry>(false, true);
  Fixture f(tel);
  // The null parent makes this a root span. No handler runs here, so the test puts the span into
  // the request's context itself; RecordErrorStats has to find it there to tag it.
  auto span = SetupSpan(*f.srv, nullptr, "get", "image", "/");
  ASSERT_NE(span, nullptr);
  auto r = MakeRequest("GET", "/");
  r = r.WithContext(stats::tracer::ContextWithSpan(r.Ctx(), span));
  RecordErrorStats(*f.srv, errors::New(errors::ErrInvalidParameter, "x"), r);
  // The mock tracer records a span when it is finished, so Finish has to come before the spans are
  // read. The tag values below are typed: the status is compared as an unsigned 64-bit number, and
  // a signed 400 would not be equal to it.
  span->Finish();
  ASSERT_EQ(tel->Spans().size(), 1u);
  auto spans = tel->Spans();
  const auto& tags = spans[0].tags;
  EXPECT_EQ(tags.at("http.status_code"), opentracing::Value(std::uint64_t{400}));
  EXPECT_EQ(tags.at("error"), opentracing::Value(true));
}

TEST(Chain, RunsTheFullChainWithTelemetry) {
  config::Settings settings;
  settings.server_timeout = std::chrono::seconds(7);
  auto tel = std::make_shared<TestTelemetry>(true, true);
  Fixture f(tel, settings);
  Request seen;
  Handler endpoint = [&](ResponseWriter& w, Request r) -> asio::awaitable<void> {
    seen = r;
    w.Write("{}");
    co_return;
  };
  // Taken before the request runs, so that the deadline, which is set somewhere inside the chain,
  // cannot be earlier than this time plus the seven seconds of the setting. There is no upper
  // bound, since a slow machine may reach that point late.
  auto before = core::Clock::now();
  auto w = RunHandler(Chain(*f.srv, "health", "GET", endpoint),
                      MakeRequest("GET", "/health", "a=1&a=2&b=x+y",
                                  {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}}, "payload"));
  EXPECT_EQ(w.Status(), 200);

  // Context values: body, trace id, span, deadline.
  const core::Context& ctx = seen.Ctx();
  auto body =
      std::any_cast<std::shared_ptr<const std::string>>(*ctx.Value(request::CtxKeyRequestBody));
  // The cast before this asks for the exact stored type, a shared pointer to a constant string,
  // and throws on any other. A handler that puts the body into the context must keep that type, or
  // everything that reads it breaks at run time and not when it is built.
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, "payload");
  EXPECT_EQ(body.get(), seen.SharedBody().get()) << "the body is kept once, not copied";
  std::string trace_id = request::ContextTraceID(ctx).Value();
  EXPECT_FALSE(trace_id.empty());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), before + std::chrono::seconds(7));
  EXPECT_NE(stats::tracer::SpanFromContext(ctx), nullptr);
  EXPECT_TRUE(ctx.Done()) << "the deadline context is released when the handler returns";

  // Metrics of the stats handler.
  EXPECT_EQ(tel->recorder->counters[tel->Metric("requests", "get", "health")], 1u);
  EXPECT_EQ(tel->recorder->durations[tel->Metric("latency", "get", "health")].size(), 1u);

  // The span of the trace handler, finished after the endpoint.
  ASSERT_EQ(tel->Spans().size(), 1u);
  auto spans = tel->Spans();
  const auto& span = spans[0];
  EXPECT_EQ(span.operation_name, "health");
  EXPECT_EQ(span.tags.at("component"), opentracing::Value(std::string("glimpsor")));
  EXPECT_EQ(span.tags.at("http.method"), opentracing::Value(std::string("get")));
  EXPECT_EQ(span.tags.at("http.url"), opentracing::Value(std::string("/health")));
  EXPECT_EQ(span.tags.at("peer.service"), opentracing::Value(std::string("health")));
  EXPECT_EQ(span.tags.at("span.kind"), opentracing::Value(std::string("client")));
  // No references means a root span: the request had no trace headers and its context held no span
  // to continue.
  EXPECT_TRUE(span.references.empty());

  // The two request log lines, with the request's trace id.
  auto received = f.sink->Find({"[DEBUG] request received", "\"trace_id\":\"" + trace_id});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_THAT(received[0], HasSubstr("\"body\":\"payload\""));
  // The query is logged decoded and grouped by name: "a=1&a=2" becomes a list of two values in
  // their order, and the "+" in "x+y" becomes a space. The remote address is the peer of the
  // connection, although this request has an X-Forwarded-For header with other addresses.
  EXPECT_THAT(received[0], HasSubstr("\"query\":{\"a\":[\"1\",\"2\"],\"b\":[\"x y\"]}"));
  EXPECT_THAT(received[0], HasSubstr("\"remote\":\"127.0.0.1:40000\""));
  auto processed = f.sink->Find({"[INFO ] request processed", "\"trace_id\":\"" + trace_id});
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_THAT(processed[0], ::testing::ContainsRegex("\"latency\":\"[0-9.]+(ns|µs|ms|s)\""));
  EXPECT_THAT(processed[0], Not(HasSubstr("\"body\"")));
}

// With no telemetry the chain is shorter, and the endpoint shows the difference: it sees the trace
// header with its quotes and "0x" still on and finds no span. The id in the context is the tidied
// one, with its leading zeros kept, because the header handler makes that itself.
TEST(Chain, LeavesOutTheStatsAndTraceHandlersWithoutTelemetry) {
  Fixture f;
  Request seen;
  Handler endpoint = [&](ResponseWriter& w, Request r) -> asio::awaitable<void> {
    seen = r;
    w.WriteHeader(204);
    co_return;
  };
  auto w = RunHandler(Chain(*f.srv, "image", "GET", endpoint),
                      MakeRequest("GET", "/", "", {{"X-B3-TraceId", "\"0x00000000000004d2\""}}));
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(stats::tracer::SpanFromContext(seen.Ctx()), nullptr);
  // Without the trace handler the headers are not normalised, but the header handler's trace id is.
  EXPECT_EQ(request::ContextTraceID(seen.Ctx()).Value(), "00000000000004d2");
  EXPECT_EQ(seen.Header().Get("X-B3-TraceId"), "\"0x00000000000004d2\"");
  EXPECT_FALSE(seen.Header().Has("X-B3-Sampled"));
}

// A trace id from the header names the request's broker routes, so only a plain one is taken:
// anything else ("#" and "*" are routing wildcards) gets a new id.
TEST(HeaderHandler, TakesOnlyAPlainTraceIdFromTheHeader) {
  // Quotes and a leading "0x" are taken off before the rest is judged, and the letter case is
  // kept. 64 characters are still accepted and 65 are not. A pair of quotes or a bare "0x" leaves
  // nothing behind, which counts as no id at all.
  const struct {
    const char* header;
    const char* id;  // nullptr: a new id
  } cases[] = {
      {"463ac35c9f6413ad", "463ac35c9f6413ad"},
      {"\"0x463AC35C9F6413AD\"", "463AC35C9F6413AD"},
      {"a6aef6f6-1c19-4dc9-9c0f-c88bc77a1f40", "a6aef6f6-1c19-4dc9-9c0f-c88bc77a1f40"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", nullptr},
      {"a.b.#", nullptr},
      {"*", nullptr},
      {"abc def", nullptr},
      {"\"\"", nullptr},
      {"0x", nullptr},
  };
  auto tel = std::make_shared<TestTelemetry>(false, true);
  Fixture f(tel);
  for (const auto& c : cases) {
    std::string seen;
    Handler endpoint = [&](ResponseWriter&, Request r) -> asio::awaitable<void> {
      seen = request::ContextTraceID(r.Ctx()).Value();
      co_return;
    };
    // Both handlers take part because both set the context's trace id from the same header. The id
    // is read inside the inner one, so a value the header handler turned down, such as "a.b.#",
    // must not come back when the trace handler reads the header after it.
    Handler chain = HeaderHandler(*f.srv, TraceHandler(*f.srv, endpoint, "image", "get"));
    RunHandler(chain, MakeRequest("GET", "/", "", {{"X-B3-TraceId", c.header}}));
    if (c.id) {
      EXPECT_EQ(seen, c.id) << c.header;
    } else {
      EXPECT_THAT(seen,
                  ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}"))
          << c.header;
    }
  }
}

// The trace handler alone, without the header handler before it. Field names are found in any
// letter case, and every layer of quotes goes, so "\"\"0123\"\"" becomes "0123". The sampled flag
// is set to "1" in place of the client's "0", and it has to be the one value of that field.
TEST(TraceHandler, NormalisesB3HeadersAndUsesTheTraceId) {
  auto tel = std::make_shared<TestTelemetry>(false, true);
  Fixture f(tel);
  Request seen;
  Handler endpoint = [&](ResponseWriter&, Request r) -> asio::awaitable<void> {
    seen = r;
    co_return;
  };
  auto r = MakeRequest("GET", "/", "",
                       {{"x-b3-traceid", "\"0x463ac35c9f6413ad\""},
                        {"X-B3-SPANID", "0xa2fb4a1d1a96d312"},
                        {"x-b3-parentspanid", "\"\"0123\"\""},
                        {"X-B3-Sampled", "0"},
                        {"x-b3", "v"}});
  RunHandler(TraceHandler(*f.srv, endpoint, "image", "get"), r);
  EXPECT_EQ(seen.Header().Get("X-B3-TraceId"), "463ac35c9f6413ad");
  EXPECT_EQ(seen.Header().Get("x-b3-spanid"), "a2fb4a1d1a96d312");
  EXPECT_EQ(seen.Header().Get("x-b3-parentspanid"), "0123");
  EXPECT_EQ(seen.Header().Values("X-B3-Sampled"), std::vector<std::string>{"1"});
  EXPECT_EQ(seen.Header().Get("x-b3"), "v");  // four characters: not a B3 field name here
  EXPECT_EQ(request::ContextTraceID(seen.Ctx()).Value(), "463ac35c9f6413ad");
  EXPECT_EQ(tel->Spans().size(), 1u);
}

// The spans are recorded as they finish. The handler's own span ends when the handler returns and
// the outer one ends after that by hand, so the child is at index 0 and the parent at index 1. The
// link is checked twice, by the reference to the parent's span id and by the shared trace id.
TEST(TraceHandler, ContinuesTheSpanAlreadyInTheContext) {
  auto tel = std::make_shared<TestTelemetry>(false, true);
  Fixture f(tel);
  auto outer = SetupSpan(*f.srv, nullptr, "get", "outer", "/");
  auto r = MakeRequest("GET", "/");
  r = r.WithContext(stats::tracer::ContextWithSpan(r.Ctx(), outer));
  Handler endpoint = [](ResponseWriter&, Request) -> asio::awaitable<void> { co_return; };
  RunHandler(TraceHandler(*f.srv, endpoint, "image", "get"), r);
  outer->Finish();
  // The two spans below are references into a local copy of the list. Taking them straight from
  // the call could leave them pointing into a temporary that is already gone.
  ASSERT_EQ(tel->Spans().size(), 2u);
  auto spans = tel->Spans();
  const auto& child = spans[0];
  const auto& parent = spans[1];
  EXPECT_EQ(child.operation_name, "image");
  ASSERT_EQ(child.references.size(), 1u);
  EXPECT_EQ(child.references[0].span_id, parent.span_context.span_id);
  EXPECT_EQ(child.span_context.trace_id, parent.span_context.trace_id);
}

TEST(TraceHandler, LogsOnlyUnexpectedExtractionFailures) {
  // The mock tracer is told to fail every extraction with the given code. A damaged span context
  // and a missing key can come from what a client sent or left out, so they are passed over in
  // silence; an invalid carrier is logged as InvalidHeader. In all three cases the request still
  // gets its span.
  struct Case {
    std::error_code code;
    bool logged;
  } cases[] = {{opentracing::span_context_corrupted_error, false},
               {opentracing::key_not_found_error, false},
               {opentracing::invalid_carrier_error, true}};
  for (const auto& c : cases) {
    opentracing::mocktracer::PropagationOptions prop;
    prop.extract_error_code = c.code;
    // The forced error code is an option of the tracer's construction, so each case needs
    // telemetry and a fixture of its own. This also keeps the log lines and span counts of the
    // cases apart.
    auto tel = std::make_shared<TestTelemetry>(false, true, prop);
    Fixture f(tel);
    Handler endpoint = [](ResponseWriter&, Request) -> asio::awaitable<void> { co_return; };
    RunHandler(TraceHandler(*f.srv, endpoint, "image", "get"), MakeRequest("GET", "/"));
    auto lines = f.sink->Find({"[ERROR] unable to extract trace information from headers"});
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.code.message();
    if (c.logged) {
      EXPECT_THAT(lines[0], HasSubstr("\"name\":\"InvalidHeader\""));
    }
    EXPECT_EQ(tel->Spans().size(), 1u) << "the request goes on with a new trace";
  }
}

TEST(Health, DocumentAndRoutes) {
  config::Settings settings;
  settings.service_build_time = "1612439237";
  Fixture f(nullptr, settings);
  // All four spellings, with and without the final slash, give the same bytes. The whole body is
  // compared as text, so the order of the members is part of what is checked. The commit id was
  // not set here and shows its default, "none".
  for (const char* path : {"/health", "/health/", "/health-check", "/health-check/"}) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", path));
    EXPECT_EQ(w.Status(), 200) << path;
    EXPECT_EQ(w.Body(),
              "{\"service\":\"glimpsor\",\"commit_id\":\"none\",\"build_time\":\"1612439237\","
              "\"health\":200}\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  }
  // Empty members are left out; the others are JSON text like every document of the service.
  struct Case {
    std::string commit, build, body;
  } cases[] = {
      {"", "", "{\"service\":\"glimpsor\",\"health\":200}\n"},
      {"", "7", "{\"service\":\"glimpsor\",\"build_time\":\"7\",\"health\":200}\n"},
      {"<a&b>\"\n", "",
       "{\"service\":\"glimpsor\",\"commit_id\":\"\\u003ca\\u0026b\\u003e\\\"\\n\",\"health\":200}"
       "\n"},
  };
  // These fixtures overwrite both settings, the commit id's default included, because an empty
  // member can be seen only when its default is gone. The build time stays a JSON string even when
  // it is all digits, while "health" is a number.
  for (const auto& c : cases) {
    config::Settings s;
    s.service_commit_id = c.commit;
    s.service_build_time = c.build;
    Fixture g(nullptr, s);
    EXPECT_EQ(RunHandler(g.Mux(), MakeRequest("GET", "/health")).Body(), c.body) << c.commit;
  }
}

// Every path of the route table reaches its own row's chain, whose operation names the request
// counter; a request no row answers gets the not-found answer behind the header handler alone, so
// it is counted under no route.
TEST(Router, EveryPathRunsItsRowsChain) {
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel);
  struct Case {
    std::string method, path;
    int status;
    std::string operation;  // the row's; empty: no route counts it
  } cases[] = {
      {"GET", "/favicon.ico", 200, "image"},
      {"GET", "/health-check/", 200, "health"},
      {"GET", "/ready/", 503, "health"},  // no pool before Serve
      {"GET", "/stats", 200, "stats"},
      {"GET", "/metrics", 500, "metrics"},  // the test recorder keeps no cumulative registry
      // Answered by the header handler of the OPTIONS row before any counter runs.
      {"OPTIONS", "/any/path", 200, ""},
      {"GET", "/healthz", 404, ""},
      {"POST", "/health", 404, ""},
      {"GET", "/stats/x", 404, ""},
  };
  // Copies the request counters alone. The status counters, which the error answers in the table
  // also raise, share the same map and would upset the comparison if they were taken along.
  auto requests = [&] {
    std::map<std::string, std::uint64_t> out;
    for (const auto& [name, n] : tel->recorder->counters) {
      if (name.starts_with("requests|")) out[name] = n;
    }
    return out;
  };
  for (const auto& c : cases) {
    auto before = requests();
    auto w = RunHandler(f.Mux(), MakeRequest(c.method, c.path));
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path << ": " << w.Body();
    EXPECT_EQ(w.SentHeader().Get("Vary"), "Origin") << "the header handler ran for " << c.path;
    // The whole map is compared, not just the expected name, so a request counted under a second
    // or a wrong operation fails as well. Where an operation is named, its entry is raised by one,
    // and it starts from zero if this is its first request. The 404 and OPTIONS rows must leave
    // the map as it was.
    auto expected = before;
    if (!c.operation.empty())
      ++expected[tel->Metric("requests", core::Lower(c.method), c.operation)];
    EXPECT_EQ(requests(), expected) << c.method << " " << c.path;
    if (c.status == 404) {
      core::Json body = ParseBody(w);
      EXPECT_EQ(body["code"]["name"], "NotFound");
      EXPECT_EQ(body["message"], "resource not found on server");
    }
  }
}

TEST(Stats, WithoutARecorderAnswersStatsError) {
  // Two different ways to have no recorder: no telemetry at all, and telemetry that has a tracer
  // but no statistics. The endpoint must treat them alike and answer with the same error document.
  for (auto tel :
       {std::shared_ptr<TestTelemetry>(), std::make_shared<TestTelemetry>(false, true)}) {
    Fixture f(tel);
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats"));
    EXPECT_EQ(w.Status(), 500);
    core::Json body = ParseBody(w);
    EXPECT_EQ(body["code"], (core::Json{{"name", "Stats"}, {"status", 500}}));
    EXPECT_EQ(body["message"], "stats not implemented for this server");
  }
}

TEST(Stats, RecordsProcessFiguresAndAnswersTheDocument) {
  config::Settings settings;
  settings.service_commit_id = "c0ffee";
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel, settings);
  // The flag counts as set when the parameter is there, even with no value or with "0"; here
  // "False" and "false" switch it off. The first value decides: "all=false&all=true" gives false.
  // This is not how the maintenance setting is read, where "0" means off.
  struct Case {
    std::string query;
    bool all;
  } cases[] = {{"", false},     {"all", true},        {"all=1", true},
               {"all=0", true}, {"all=False", false}, {"all=false&all=true", false},
               {"x=1", false},  {"all=", true}};
  tel->recorder->document = core::Json{{"m", {{"_type", "n"}, {"_value", 1}}}};
  for (const auto& c : cases) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats/", c.query));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\"m\":{\"_type\":\"n\",\"_value\":1}}\n");
    ASSERT_FALSE(tel->recorder->flushes.empty());
    // The recorder notes the flag it got with each flush. The answer's body is the same for every
    // row, so this note is the one place where the effect of the query can be seen.
    EXPECT_EQ(tel->recorder->flushes.back(), c.all) << c.query;
  }
  auto& counters = tel->recorder->counters;
  // The heap figures come from the allocator (zero under a sanitizer's own allocator).
  EXPECT_TRUE(counters.contains(tel->Metric("alloc", "server", "stats")));
  // contains() is used where a figure may be zero, because reading the counter with [] would
  // create the missing entry and hide that it was never recorded. At least one thread is running,
  // so the thread count can be checked by value.
  EXPECT_TRUE(counters.contains(tel->Metric("total_alloc", "server", "stats")));
  EXPECT_GE(counters[tel->Metric("threads", "server", "stats")], 1u);
  EXPECT_EQ(tel->recorder->texts[tel->Metric("commit_id", "server", "stats")], "c0ffee");

  // With no document from the recorder the endpoint still answers valid JSON: an empty list and a
  // newline.
  tel->recorder->document.reset();
  auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats"));
  EXPECT_EQ(w.Body(), "[]\n");
}

TEST(Stats, AnUnencodableDocumentAppendsTheErrorAfterTheStatus) {
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel);
  // JSON has no way to write a NaN, so encoding fails when the status 200 has already been set.
  // The status can no longer change, and the error document is added to the body, which is why the
  // body is searched and not parsed as a whole.
  tel->recorder->document = core::Json{{"m", std::nan("")}};
  auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("\"name\":\"Server\""));
}

TEST(Image, RefusesTargetsThatAreNotWebAddresses) {
  Fixture f;
  struct Case {
    std::string query, target;
  } cases[] = {
      {"", ""},
      {"url=", ""},
      {"other=http://x", ""},
      {"url=file:///etc/passwd", "file:///etc/passwd"},
      {"url=data:text/html,hi", "data:text/html,hi"},
      {"url=javascript:alert(1)", "javascript:alert(1)"},
      {"url=chrome://settings", "chrome://settings"},
      {"url=about:blank", "about:blank"},
      {"url=/relative/page", "/relative/page"},
      {"url=http:///nohost", "http:///nohost"},
      {"url=http://h:80x/", "http://h:80x/"},
      {"url=http://%zz", ""},  // a malformed escape drops the parameter
      {"url=%3Cscript%3E", "<script>"},
      // Credentials in a target are never echoed (nor logged: below).
      {"url=ftp://user:secret@h/", "ftp://h/"},
      {"url=http://user:secret@h:80x/", "http://h:80x/"},
  };
  for (const auto& c : cases) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/", c.query));
    EXPECT_EQ(w.Status(), 400) << c.query;
    core::Json body = ParseBody(w);
    EXPECT_EQ(body["code"]["name"], "InvalidParameter");
    EXPECT_EQ(body["message"], "invalid target url: " + c.target) << c.query;
  }
  // Find takes several pieces of text and gives the lines that hold them all. The decoded target
  // stands unescaped in the log line's message and escaped in its JSON fields, and both have to be
  // on the same single line.
  EXPECT_EQ(f.sink->Find({"[ERROR] invalid target url: <script>", "\\u003cscript\\u003e"}).size(),
            1u);
  EXPECT_TRUE(f.sink->Find({"secret"}).empty());
}

// Options are checked before anything else happens to the request: a refused one never reaches
// the pool (which this fixture lacks: a request that passes the checks is answered Unavailable).
TEST(Image, RefusesInvalidOptionsBeforeQueueing) {
  Fixture f;
  const std::string page = "url=http://127.0.0.1:1/";
  // The rows sit at the edge of the checks: width 99 is refused while 100 passes, so 100 is the
  // smallest width. The selector decodes to quotes and a bracket and is still let through to the
  // pool, as are the media type and the lowest quality in the last row.
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {page + "&width=99", 400, "invalid width: 99"},
      {page + "&scale=NaN", 400, "invalid scale: NaN"},
      {page + "&format=gif&width=100", 400, "invalid format: gif"},
      {page + "&selector=%27%5D%22", 503, "the service is currently unavailable"},
      {page + "&width=100&height=4096&scale=3&format=jpeg&quality=1&media=print", 503,
       "the service is currently unavailable"},
  };
  for (const auto& c : cases) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/", c.query));
    EXPECT_EQ(w.Status(), c.status) << c.query;
    EXPECT_EQ(ParseBody(w)["message"], c.message) << c.query;
  }
}

// A page could open a WebSocket to the service itself; its handshake is never taken for a capture.
TEST(Image, RefusesAWebSocketHandshake) {
  Fixture f;
  // The target itself is valid and would get 503 from this fixture, so the 400 comes from the
  // upgrade headers and is decided before the pool is asked for.
  auto w = RunHandler(f.Mux(), MakeRequest("GET", "/", "url=http://127.0.0.1:1/",
                                           {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}));
  EXPECT_EQ(w.Status(), 400);
  core::Json body = ParseBody(w);
  EXPECT_EQ(body["code"]["name"], "InvalidHeader");
  EXPECT_EQ(body["message"], "connection upgrade is not supported");
}

TEST(Image, WithoutAPoolAnswersUnavailable) {
  Fixture f;
  // The second target has its scheme in capitals and is still taken as a web address: it gets as
  // far as the missing pool, where a refused target would have been answered 400.
  for (const char* target : {"url=http://127.0.0.1:1/", "url=HTTPS://example.invalid/a?b=c"}) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/", target));
    EXPECT_EQ(w.Status(), 503) << target;
    core::Json body = ParseBody(w);
    EXPECT_EQ(body["code"]["name"], "Unavailable");
    EXPECT_EQ(body["message"], "the service is currently unavailable");
  }
}

// A service whose pool has no worker, so that every job queued stays queued. Its figures go to
// the capture metrics over `tel`.
class IdlePoolService : public Service {
 public:
  // WithoutWorkers is static because it runs while the base's arguments are being made, before
  // there is an object. The pool comes after that, in the body, as it needs the base's finished
  // settings. The telemetry is copied into the base and not moved like the other pointers, because
  // the metrics in the body need it again.
  IdlePoolService(config::Settings settings, std::shared_ptr<logger::Logger> log,
                  std::shared_ptr<TestTelemetry> tel,
                  std::shared_ptr<const AccessTokens> tokens = nullptr,
                  std::shared_ptr<const SigningKeys> signing = nullptr)
      : Service(WithoutWorkers(std::move(settings)), std::move(log), tel, std::move(tokens),
                std::move(signing)) {
    EXPECT_TRUE(AdoptPool(pool::New(Settings(), nullptr, NewCaptureMetrics(tel))));
  }

 private:
  static config::Settings WithoutWorkers(config::Settings s) {
    s.workers = 0;
    return s;
  }
};

// A client with GLIMPSOR_CLIENT_QUEUE_LIMIT captures waiting is answered 429 with Retry-After,
// others are queued. The client is named by the configured header only: an X-Forwarded-For the
// service is not configured to believe changes nothing.
TEST(Image, RefusesAClientWithTooManyCapturesWaiting) {
  struct Case {
    const char* name;
    std::string client_header;  // the setting
    std::string forwarded;      // the request's X-Forwarded-For
    bool refused;
  } cases[] = {
      {"forged header, none configured: the peer, which has a capture waiting", "", "127.0.0.9",
       true},
      {"the configured header names the client with a capture waiting", "X-Forwarded-For",
       "127.0.0.1", true},
      {"the configured header names another client", "X-Forwarded-For", "127.0.0.9", false},
  };
  for (const auto& c : cases) {
    config::Settings settings;
    settings.client_queue_limit = 1;
    settings.client_header = c.client_header;
    settings.server_timeout = std::chrono::milliseconds(200);  // how long a queued capture waits
    auto tel = std::make_shared<TestTelemetry>(true, false);
    auto sink = std::make_shared<MemorySink>();
    // Each case starts with its own service and an empty pool. The capture queued next is filed
    // under the peer's address without its port, which is the name the handler gives a client
    // known by its peer. Its context has no deadline, and there is no worker to take it, so it is
    // still waiting when the request comes.
    IdlePoolService svc(settings, std::make_shared<logger::Log>(logger::LvlDebug, sink), tel);
    // The peer of every test request (127.0.0.1:40000) has one capture waiting.
    ASSERT_EQ(svc.Pool()->TryEnqueue(
                  pool::NewCapture(core::Context::Background(),
                                   pool::CaptureRequest{"http://127.0.0.1:1/", {}}, "127.0.0.1")),
              pool::Admission::Queued);
    Router router(svc);
    auto w = RunHandler(
        [&](ResponseWriter& rw, Request r) { return router.Handle(rw, std::move(r)); },
        MakeRequest("GET", "/", "url=http://127.0.0.1:1/", {{"X-Forwarded-For", c.forwarded}}));
    // Read after the answer has come. In the queued case the request has run out of time by then,
    // yet its capture still counts, since no worker takes it from the queue: that makes two
    // captures of two clients. A refused request leaves the queue at one and one.
    const pool::Load load = svc.Pool()->GetLoad();
    const std::string clients_gauge = tel->Metric("clients_waiting", "pool", "capture");
    if (c.refused) {
      EXPECT_EQ(w.Status(), 429) << c.name << ": " << w.Body();
      EXPECT_EQ(w.SentHeader().Get("Retry-After"), "1") << c.name;
      core::Json body = ParseBody(w);
      EXPECT_EQ(body["code"], (core::Json{{"name", "TooManyRequests"}, {"status", 429}}));
      EXPECT_EQ(body["message"], "too many captures waiting for this client");
      EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "429", "")], 1u) << c.name;
      EXPECT_EQ(load.queued, 1u) << c.name;
      EXPECT_EQ(load.clients, 1u) << c.name;
    } else {
      // Queued, and answered when its time limit passed.
      EXPECT_NE(w.Status(), 429) << c.name << ": " << w.Body();
      EXPECT_FALSE(w.SentHeader().Has("Retry-After")) << c.name;
      EXPECT_EQ(load.queued, 2u) << c.name;
      EXPECT_EQ(load.clients, 2u) << c.name;
    }
    // The gauge must agree with the pool's own count in both outcomes, whether the last attempt
    // was queued or turned away.
    EXPECT_EQ(tel->recorder->gauges[clients_gauge],
              quorvantmetrics::Gauge{std::uint64_t{load.clients}})
        << c.name;
    // Readiness reports the clients with captures waiting too.
    auto ready =
        RunHandler([&](ResponseWriter& rw, Request r) { return GetReady(svc, rw, std::move(r)); },
                   MakeRequest("GET", "/ready"));
    EXPECT_EQ(ParseBody(ready)["clients"], load.clients) << c.name;
  }
}

// With access tokens on, the token names the client, whatever the peer: one token's second capture
// is over the limit, another token's first is not.
TEST(Image, WithAccessTokensTheTokenNamesTheClient) {
  config::Settings settings;
  settings.client_queue_limit = 1;
  settings.server_timeout = std::chrono::milliseconds(200);
  settings.api_tokens = "token-of-client-a,token-of-client-b";
  auto tel = std::make_shared<TestTelemetry>(true, false);
  auto log = std::make_shared<logger::Log>(logger::LvlInfo, std::make_shared<MemorySink>());
  // This service is built directly and not through Server::New, so the test makes the token set
  // itself and hands it over. All requests come from the same peer and differ in their token
  // alone.
  auto tokens = AccessTokens::New(settings.api_tokens, log);
  ASSERT_TRUE(tokens);
  IdlePoolService svc(settings, log, tel, *tokens);
  Router router(svc);
  auto capture = [&](const char* token) {
    return RunHandler(
        [&](ResponseWriter& rw, Request r) { return router.Handle(rw, std::move(r)); },
        MakeRequest("GET", "/", "url=http://127.0.0.1:1/",
                    {{"Authorization", std::string("Bearer ") + token}}));
  };
  // The first capture takes the whole 200 ms and is then given up by its request, but it stays in
  // the queue and keeps its client at the limit of one. That is why the second request with the
  // same token is refused. The two clients counted at the end are the two tokens.
  EXPECT_NE(capture("token-of-client-a").Status(), 429);  // queued, then out of time
  EXPECT_EQ(capture("token-of-client-a").Status(), 429);
  EXPECT_NE(capture("token-of-client-b").Status(), 429);
  EXPECT_EQ(svc.Pool()->GetLoad().clients, 2u);
}

// A signed link's client is its key, not the peer (every request here comes from one): its key's
// second capture is over the limit, another key's first is not, nor the first of a token.
TEST(Image, ASignedLinkIsCountedAgainstItsKey) {
  config::Settings settings;
  settings.client_queue_limit = 1;
  settings.server_timeout = std::chrono::milliseconds(200);
  settings.api_tokens = "token-of-client-a";
  const SigningKey web{"web", "web-secret-0123456789abcdef-0123456789"};
  const SigningKey partner{"partner", "partner-secret-0123456789abcdef-01234"};
  auto log = std::make_shared<logger::Log>(logger::LvlInfo, std::make_shared<MemorySink>());
  auto tokens = AccessTokens::New(settings.api_tokens, log);
  // The setting lists each key as its name, a colon and its secret, with a comma between keys. The
  // secrets are also kept in the two SigningKey values, so the links made below are signed with
  // what the service holds.
  auto keys = SigningKeys::New("web:" + web.secret + ",partner:" + partner.secret, log);
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(keys);
  IdlePoolService svc(settings, log, std::make_shared<TestTelemetry>(true, false), *tokens, *keys);
  Router router(svc);
  auto capture = [&](const SigningKey& key) {
    // The link is good for a minute from now, far longer than this test takes. MakeRequest takes
    // the path and the query apart, so the first two characters of the link, which stand before
    // its query, are cut off.
    const std::string link = SignLink({{"url", "http://127.0.0.1:1/"}}, key, UnixNow() + 60);
    return RunHandler(
        [&](ResponseWriter& rw, Request r) { return router.Handle(rw, std::move(r)); },
        MakeRequest("GET", "/", link.substr(2)));
  };
  EXPECT_NE(capture(web).Status(), 429);  // queued, then out of time
  EXPECT_EQ(capture(web).Status(), 429);
  EXPECT_NE(capture(partner).Status(), 429);
  auto token =
      RunHandler([&](ResponseWriter& rw, Request r) { return router.Handle(rw, std::move(r)); },
                 MakeRequest("GET", "/", "url=http://127.0.0.1:1/",
                             {{"Authorization", "Bearer token-of-client-a"}}));
  EXPECT_NE(token.Status(), 429);
  // Three clients from one peer: the two keys and the token, with one waiting capture each. The
  // refused second capture of the first key adds nothing.
  EXPECT_EQ(svc.Pool()->GetLoad().clients, 3u);
}

// Access tokens for the tests of the token handler; none of them may ever reach a log line.
const char* const kRightToken = "tok-right-1a2b-chain";
// Both tokens have more than the 16 characters a token needs; a shorter one would make the token
// set, and with it the fixture, fail. Both start with "tok-", so one search of the log text can
// rule them out together. The hyphen matters, as the word "token" itself does appear in log lines.
const char* const kOtherToken = "tok-other-3c4d-chain";

// Settings with both tokens on; the blank after the comma is trimmed when the list is read. The
// failure limit is raised because a table of refusals from one client would otherwise start to get
// 429 in place of the 401 it expects.
config::Settings WithTokens() {
  config::Settings settings;
  settings.api_tokens = std::string(kRightToken) + ", " + kOtherToken;
  // These tests try many wrong tokens from one client; the limit on that is tested on its own.
  settings.auth_failure_limit = 1000;
  return settings;
}

// What the token handler makes of each way a request may present a token: the identifier of the
// accepted token reaches the endpoint through the context; anything else is answered 401 and the
// endpoint never runs.
// A page of another origin may send its token as a header: the preflight answer allows it, only
// when tokens are on.
TEST(TokenHandler, CorsAllowsTheAuthorizationHeaderWithTokensOn) {
  for (bool tokens : {false, true}) {
    Fixture f(nullptr, tokens ? WithTokens() : config::Settings{});
    auto w = RunHandler(f.Mux(), MakeRequest("OPTIONS", "/", "", {{"Origin", "https://a.test"}}));
    const std::string allowed = w.SentHeader().Get("Access-Control-Allow-Headers");
    EXPECT_EQ(allowed.find("Authorization") != std::string::npos, tokens) << allowed;
    // A search from the end limited to position 0 is a test for the start of the text: turning
    // tokens on may add a name to the list but must leave its usual beginning as it is.
    EXPECT_EQ(allowed.rfind("Origin, X-Requested-With", 0), 0u) << allowed;
  }
}

TEST(TokenHandler, AcceptsOnlyAConfiguredTokenByBearerHeaderOrQuery) {
  Fixture f(nullptr, WithTokens());
  const std::string right = kRightToken;
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // The scheme is compared without regard to case, and blanks around the token are dropped, so "
  // BEARER \t tok-right-1a2b-chain \t" is accepted. Of two headers or two query parameters the
  // first decides, even if the second is right. The query is used when there is no Bearer header,
  // so Basic credentials beside it do no harm, but a wrong Bearer token does.
  const struct {
    const char* what;
    HeaderList headers;
    std::string query;
    const char* accepted;  // the token whose identifier the endpoint sees; nullptr: 401
  } cases[] = {
      {"nothing", {}, "", nullptr},
      {"a wrong bearer token", {{"Authorization", "Bearer tok-wrong-0000"}}, "", nullptr},
      {"the bearer token", {{"Authorization", "Bearer " + right}}, "", kRightToken},
      {"the other token",
       {{"Authorization", "Bearer " + std::string(kOtherToken)}},
       "",
       kOtherToken},
      {"the scheme in lower case", {{"Authorization", "bearer " + right}}, "", kRightToken},
      {"blanks around", {{"Authorization", " BEARER \t " + right + " \t"}}, "", kRightToken},
      {"an empty bearer token", {{"Authorization", "Bearer"}}, "", nullptr},
      {"an empty bearer token with blanks", {{"Authorization", "Bearer   "}}, "", nullptr},
      {"no blank after the scheme", {{"Authorization", "Bearer" + right}}, "", nullptr},
      {"a prefix of the token", {{"Authorization", "Bearer tok-right-1a2b-chai"}}, "", nullptr},
      {"the token in another scheme", {{"Authorization", "Token " + right}}, "", nullptr},
      {"basic credentials", {{"Authorization", "Basic dXNlcjpwYXNz"}}, "", nullptr},
      {"a 10 KiB credential",
       {{"Authorization", "Bearer " + std::string(10 * 1024, 'x')}},
       "",
       nullptr},
      {"the first of two headers",
       {{"Authorization", "Bearer tok-wrong-0000"}, {"Authorization", "Bearer " + right}},
       "",
       nullptr},
      {"the query parameter", {}, "url=x&token=" + right, kRightToken},
      {"a percent-encoded query parameter", {}, "token=tok%2Dright%2D1a2b%2Dchain", kRightToken},
      {"a wrong query parameter", {}, "token=tok-wrong-0000", nullptr},
      {"an empty query parameter", {}, "token=", nullptr},
      {"the first of two parameters", {}, "token=tok-wrong-0000&token=" + right, nullptr},
      {"a right first parameter", {}, "token=" + right + "&token=tok-wrong-0000", kRightToken},
      {"another parameter name", {}, "Token=" + right, nullptr},
      {"the query beside basic credentials",
       {{"Authorization", "Basic dXNlcjpwYXNz"}},
       "token=" + right,
       kRightToken},
      // A request that says it uses the Bearer scheme is judged by that credential alone.
      {"a wrong bearer token beside the query",
       {{"Authorization", "Bearer tok-wrong-0000"}},
       "token=" + right,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty unless the context holds an identifier, so an accepted request that reached the
    // endpoint without one fails the comparison below. What the endpoint gets is the identifier
    // made from the token, not the token itself.
    std::optional<std::string> seen;
    bool reached = false;
    Handler endpoint = [&](ResponseWriter& w, Request r) -> asio::awaitable<void> {
      reached = true;
      if (auto id = request::ContextToken(r.Ctx())) seen = *id;
      w.WriteHeader(204);
      co_return;
    };
    auto w = RunHandler(Chain(*f.srv, "image", "GET", endpoint, Access::Token),
                        MakeRequest("GET", "/", c.query, c.headers));
    if (c.accepted) {
      EXPECT_EQ(w.Status(), 204) << w.Body();
      EXPECT_EQ(seen, TokenID(c.accepted));
      EXPECT_FALSE(w.SentHeader().Has("WWW-Authenticate"));
    } else {
      EXPECT_FALSE(reached);
      EXPECT_EQ(w.Status(), 401);
      // HTTP asks for this header on every 401, to tell the client which scheme to use. An
      // accepted request must not carry it, which the other branch checks.
      EXPECT_EQ(w.SentHeader().Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
      core::Json body = ParseBody(w);
      EXPECT_EQ(body["code"], (core::Json{{"name", "Unauthorized"}, {"status", 401}}));
      EXPECT_EQ(body["message"], "a valid access token is required");
    }
  }
  EXPECT_THAT(f.sink->Text(), Not(HasSubstr("tok-right")));
  EXPECT_THAT(f.sink->Text(), Not(HasSubstr("tok-other")));
}

// The admission route lets in what the image route lets in, captures nothing, and hands a proxy
// a key only for a picture every client let in may share: a digest of the request's canonical key,
// the same for every spelling of it, never the credential or the page's address.
TEST(Admission, LetsInWhatTheImageRouteLetsInAndKeysOnlySharedPictures) {
  // The service asked: its image cache off or shared, with or without tokens; with tokens and the
  // scope left unset, the cache is per client.
  enum Setup { NoCache, Shared, TokensShared, TokensPerClient };
  // The comparison relies on the order of the enum: the setups with tokens come last, so a new one
  // without tokens has to go before TokensShared. A time to live turns the cache on. The scope is
  // set for TokensShared alone; the others keep the default, which shares pictures when there are
  // no tokens and keeps them per client when there are.
  const auto settings_of = [](Setup setup) {
    config::Settings s = setup >= TokensShared ? WithTokens() : config::Settings{};
    if (setup != NoCache) s.cache_ttl = std::chrono::seconds(60);
    if (setup == TokensShared) s.cache_scope = config::CacheScope::Shared;
    return s;
  };
  const std::string page = "url=http://a.test/";
  const std::string bearer = "Bearer " + std::string(kRightToken);
  const std::string marked = pool::MarkedUserAgent("Mozilla/5.0");
  const struct {
    const char* what;
    Setup setup;
    std::string query;
    std::string header;  // "Name: value", or empty
    int status;
    bool keyed;
  } cases[] = {
      {"no cache", NoCache, page, "", 200, false},
      {"a shared cache", Shared, page, "", 200, true},
      {"an invalid capture request", Shared, "url=x&scale=9", "", 200, false},
      {"one of the service's browsers", Shared, page, "User-Agent: " + marked, 200, false},
      {"no token", TokensShared, page, "", 401, false},
      {"a wrong token", TokensShared, page + "&token=tok-wrong-0000", "", 401, false},
      {"the query token", TokensShared, page + "&token=" + kRightToken, "", 200, true},
      {"the bearer token", TokensShared, page, "Authorization: " + bearer, 200, true},
      {"a cache per client", TokensPerClient, page, "Authorization: " + bearer, 200, false},
  };
  // Collects the keys of all cases that get one: the request without tokens, the one with the
  // token in its query and the one with it in a header. They come from separate servers with
  // different settings, and there must still be just one key, so neither the token nor the server
  // may go into the digest.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(nullptr, settings_of(c.setup));
    std::vector<std::pair<std::string, std::string>> headers;
    // The header is split at its first colon and blank; an empty text has none, so no header is
    // added for that row.
    if (const auto colon = c.header.find(": "); colon != std::string::npos)
      headers.emplace_back(c.header.substr(0, colon), c.header.substr(colon + 2));
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/admission", c.query, headers));
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    const std::string key = w.SentHeader().Get("X-Shared-Cache-Key");
    // A missing key is an empty text here. Requests that are let in can still go without one, such
    // as the invalid capture request, which is answered 200 all the same because this route judges
    // access and not the options.
    EXPECT_EQ(!key.empty(), c.keyed) << key;
    if (c.status == 200) {
      EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
      EXPECT_EQ(w.Body(), "");
    }
    if (!key.empty()) {
      EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
      keys.insert(key);
    }
  }
  EXPECT_EQ(keys.size(), 1u) << "one picture, one key, whoever asks and however";
  // Another picture, another key.
  Fixture f(nullptr, settings_of(Shared));
  auto other = RunHandler(f.Mux(), MakeRequest("GET", "/admission", page + "&scale=2", {}));
  EXPECT_EQ(other.Status(), 200);
  EXPECT_FALSE(keys.contains(other.SentHeader().Get("X-Shared-Cache-Key")));
}

// Only a route that asks for a token gets the handler, and only with tokens set.
TEST(Chain, AsksForATokenOnlyOnATokenRouteWithTokensSet) {
  const struct {
    bool tokens;
    Access access;
    int status;
  } cases[] = {
      {true, Access::Token, 401},
      {true, Access::Open, 204},
      {false, Access::Token, 204},
      {false, Access::Open, 204},
  };
  for (const auto& c : cases) {
    Fixture f(nullptr, c.tokens ? WithTokens() : config::Settings{});
    // Starts as true so that an endpoint that never ran cannot pass for one that saw no token: the
    // check below holds only if the endpoint ran and found the context without one.
    bool has_token = true;
    Handler endpoint = [&](ResponseWriter& w, Request r) -> asio::awaitable<void> {
      has_token = r.Ctx().Value(request::CtxKeyToken) != nullptr;
      w.WriteHeader(204);
      co_return;
    };
    // The access argument marks the route and the setting turns tokens on; a 401 needs both. In
    // the other three combinations the request carries no token and reaches the endpoint.
    auto w = RunHandler(Chain(*f.srv, "image", "GET", endpoint, c.access), MakeRequest("GET", "/"));
    EXPECT_EQ(w.Status(), c.status) << c.tokens << " " << static_cast<int>(c.access);
    if (c.status == 204) {
      EXPECT_FALSE(has_token) << "no token was asked for";
    }
  }
}

// Through the route table: the image route asks for a token, the others stay open; a 401 is
// logged, counted and marked on the span like every error answer, and inside the log handler.
TEST(Router, OnlyTheImageRouteAsksForAToken) {
  auto tel = std::make_shared<TestTelemetry>(true, true);
  Fixture f(tel, WithTokens());
  const struct {
    std::string method, path;
    bool asks;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/health", false},
      {"GET", "/health-check/", false},
      {"GET", "/ready", false},
      {"GET", "/stats", false},
      {"GET", "/metrics", false},
      {"GET", "/favicon.ico", false},
      {"OPTIONS", "/", false},
      {"GET", "/nowhere", false},
  };
  for (const auto& c : cases) {
    // Every request brings the same wrong token, so the open routes have to ignore it and not just
    // do without one. The statuses of those routes differ, 503 from /ready and 404 for the unknown
    // path among them, so the one thing checked is whether the answer is 401.
    auto w = RunHandler(f.Mux(), MakeRequest(c.method, c.path, "token=tok-wrong-0000"));
    EXPECT_EQ(w.Status() == 401, c.asks) << c.method << " " << c.path << ": " << w.Body();
    EXPECT_EQ(w.SentHeader().Has("WWW-Authenticate"), c.asks) << c.path;
  }
  // Both rows named "image" counted their request, the refused one too.
  EXPECT_EQ(tel->recorder->counters[tel->Metric("requests", "get", "image")], 2u);
  EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "401", "")], 1u);
  std::vector<std::string> errors = f.sink->Find({"[ERROR] a valid access token is required"});
  ASSERT_EQ(errors.size(), 1u) << f.sink->Text();
  EXPECT_THAT(errors[0], HasSubstr("\"name\":\"Unauthorized\""));
  EXPECT_THAT(errors[0], HasSubstr("\"trace_id\":"));
  // The refused request has its "processed" line too, which shows that the token handler sits
  // inside the log handler and not around it.
  EXPECT_EQ(f.sink->Find({"[INFO ] request processed", "\"uri\":\"/\""}).size(), 1u);
  bool marked = false;
  // Two spans are named "image", as the favicon's route has the same operation. That one succeeded
  // and has no status tag, so it is passed over; without the test for the tag, reading it would
  // use an iterator at the end of the map.
  for (const auto& span : tel->Spans()) {
    auto status = span.tags.find("http.status_code");
    if (span.operation_name == "image" && status != span.tags.end())
      marked = status->second == opentracing::Value(std::uint64_t{401});
  }
  EXPECT_TRUE(marked);
}

// A token never reaches a log line: the logged query shows "redacted" for it, and the
// Authorization header is not logged at all.
TEST(Router, LogsNoToken) {
  Fixture f(nullptr, WithTokens());
  // Both ways of sending a token at once, each with a different valid one. The Bearer header
  // decides who the client is, but the token in the query still has to be hidden in the log
  // although it was not used.
  auto r = MakeRequest("GET", "/", "url=http://127.0.0.1:1/&token=" + std::string(kRightToken),
                       {{"Authorization", "Bearer " + std::string(kOtherToken)}});
  auto w = RunHandler(f.Mux(), r);
  EXPECT_EQ(w.Status(), 503) << "past the token, to the pool the fixture lacks: " << w.Body();
  // Neither spelling is taken as the token parameter, hence the 401, yet both are hidden in the
  // log. Hiding ignores letter case while accepting does not, so a token sent under a misspelled
  // name is kept out of the log as well.
  auto wrong = RunHandler(f.Mux(), MakeRequest("GET", "/", "Token=tok-wrong-0000&TOKEN=tok-ex"));
  EXPECT_EQ(wrong.Status(), 401);
  for (const char* message : {"[DEBUG] request received", "[DEBUG] retrieving web image capture"}) {
    auto lines = f.sink->Find({message});
    ASSERT_FALSE(lines.empty()) << message;
    EXPECT_THAT(lines[0], HasSubstr("\"token\":[\"redacted\"]")) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("\"url\":[\"http://127.0.0.1:1/\"]")) << lines[0];
  }
  EXPECT_THAT(f.sink->Find({"[DEBUG] request received"}).back(),
              HasSubstr("\"query\":{\"TOKEN\":[\"redacted\"],\"Token\":[\"redacted\"]}"));
  EXPECT_THAT(f.sink->Text(), Not(HasSubstr("tok-")));
  EXPECT_THAT(f.sink->Text(), Not(HasSubstr("Bearer")));
}

// A client past GLIMPSOR_AUTH_FAILURE_LIMIT failed attempts in its second is refused 429 with
// Retry-After, whatever token it presents now; another client is not. Each 401 is logged once,
// the 429s once for the second, and no line holds the body the requests carried.
TEST(TokenHandler, RefusesAClientPastItsFailedAttempts) {
  auto tel = std::make_shared<TestTelemetry>(true, false);
  config::Settings settings = WithTokens();
  settings.auth_failure_limit = 3;
  settings.client_header = "X-Forwarded-For";
  Fixture f(tel, settings);
  // Long and easy to find: a run of "q" in a refusal's log line would show that the body was
  // written there, in whole or in part.
  const std::string body(9000, 'q');
  auto attempt = [&](const std::string& token, const std::string& client) {
    return RunHandler(
        f.Mux(),
        MakeRequest("GET", "/", "",
                    {{"Authorization", "Bearer " + token}, {"X-Forwarded-For", client}}, body));
  };
  // The first client uses up its three failures and gets 429 from then on, also for the right
  // token, which is no longer looked at. The second client has its own count. That makes four
  // answers of 401, three of 429 and one of 400. The steps for the first client have to run within
  // one window of a second, or its count would start afresh.
  const struct {
    const char* what;
    std::string token;
    const char* client;
    int status;
  } cases[] = {
      {"a first wrong token", "tok-wrong-0000-chain", "127.0.0.7", 401},
      {"a second", "tok-wrong-0001-chain", "127.0.0.7", 401},
      {"a third: the limit", "tok-wrong-0002-chain", "127.0.0.7", 401},
      {"a fourth", "tok-wrong-0003-chain", "127.0.0.7", 429},
      {"the right token, unchecked", kRightToken, "127.0.0.7", 429},
      {"a fifth", "tok-wrong-0004-chain", "127.0.0.7", 429},
      {"another client", "tok-wrong-0005-chain", "127.0.0.8", 401},
      // Past the check, to the endpoint, which finds no page address.
      {"another client's right token", kRightToken, "127.0.0.8", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = attempt(c.token, c.client);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (c.status == 429) {
      // Retry-After is given in whole seconds, and at most one second of the window is left, so it
      // is 1. There is no WWW-Authenticate on this answer, since no token would be accepted until
      // the window ends.
      EXPECT_EQ(w.SentHeader().Get("Retry-After"), "1");
      EXPECT_FALSE(w.SentHeader().Has("WWW-Authenticate"));
      core::Json doc = ParseBody(w);
      EXPECT_EQ(doc["code"], (core::Json{{"name", "TooManyRequests"}, {"status", 429}}));
      EXPECT_EQ(doc["message"], "too many failed access token attempts");
    }
  }
  EXPECT_EQ(f.sink->Find({"[ERROR] a valid access token is required"}).size(), 4u)
      << f.sink->Text();
  EXPECT_EQ(f.sink->Find({"[ERROR] too many failed access token attempts"}).size(), 1u)
      << f.sink->Text();
  // The counters include every refusal, while the log has a single line for the three of 429. The
  // metrics therefore show how many attempts there were, and the log stays short however many
  // follow.
  EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "429", "")], 3u);
  EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "401", "")], 4u);
  for (const char* refusal : {"[ERROR] a valid access token is required",
                              "[ERROR] too many failed access token attempts"}) {
    for (const std::string& line : f.sink->Find({refusal})) {
      EXPECT_THAT(line, Not(HasSubstr("qqqq")));
      EXPECT_THAT(line, Not(HasSubstr("\"request\"")));
    }
  }
  EXPECT_THAT(f.sink->Text(), Not(HasSubstr("tok-")));
}

TEST(HostOfHeader, TheNameAHostValueGives) {
  // The name comes out in lower case, without its port, its final dot or the blanks around it. An
  // IPv6 address loses its brackets and is written in its shortest form: "[0:0:0:0:0:0:0:1]:80"
  // gives "::1". An empty port is accepted, but one that has other characters than digits makes
  // the whole value invalid, and so does a value with no name left, such as "." or ":80".
  const struct {
    std::string value;
    std::optional<std::string> host;
  } cases[] = {
      {"glimpsor.example", "glimpsor.example"},
      {"Glimpsor.EXAMPLE:15080", "glimpsor.example"},
      {"glimpsor.example.", "glimpsor.example"},
      {"glimpsor.example:", "glimpsor.example"},
      {" glimpsor.example ", "glimpsor.example"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]", "::1"},
      {"[::1]:15080", "::1"},
      {"[0:0:0:0:0:0:0:1]:80", "::1"},
      {"[FE80::A]", "fe80::a"},
      {"", std::nullopt},
      {":80", std::nullopt},
      {".", std::nullopt},
      {"::1", std::nullopt},  // an IPv6 literal needs its brackets
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:8o", std::nullopt},
      {"[not-an-address]", std::nullopt},
      {"glimpsor.example:80x", std::nullopt},
      {"glimpsor.example:80:81", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostOfHeader(c.value), c.host) << '"' << c.value << '"';
}

// With GLIMPSOR_SERVER_HOSTS set, a request whose Host is not listed is refused with 421 and the
// usual error document on every route (the preflight and unknown paths included) but the health
// checks; a listed one, in any letter case and with any port, reaches its route.
TEST(Router, AnswersOnlyForTheListedHosts) {
  config::Settings settings;
  // The entries go through a similar reading: "[::1]:15080" stands for the address on any port,
  // and "0:0::2" may be written without brackets here, though a Host header needs them.
  // "bad:host:x" gives no name, so it matches nothing, not even a request that sends the same
  // text.
  settings.server_hosts = {"glimpsor.example", "[::1]:15080", "0:0::2", "127.0.0.1", "bad:host:x"};
  auto tel = std::make_shared<TestTelemetry>(true, false);
  Fixture f(tel, settings);
  // The whole name has to match: a name below a listed one is refused, and so is a longer one that
  // merely begins with it. A missing Host header, an empty one and one that gives no name are
  // refused like a name that is not listed.
  const struct {
    std::string method, path;
    std::optional<std::string> host;  // nullopt: no Host header
    bool refused;
  } cases[] = {
      {"GET", "/stats", "glimpsor.example", false},
      {"GET", "/stats", "GLIMPSOR.example:8080", false},
      {"GET", "/stats", "glimpsor.example.", false},
      {"GET", "/stats", "127.0.0.1:15080", false},
      {"GET", "/stats", "[::1]", false},
      {"GET", "/stats", "[::2]:1", false},
      {"GET", "/stats", "rebound.example", true},
      {"GET", "/stats", "rebound.example:15080", true},
      {"GET", "/stats", "glimpsor.example.rebound.example", true},
      {"GET", "/stats", "sub.glimpsor.example", true},
      {"GET", "/stats", "127.0.0.2", true},
      {"GET", "/stats", "[::3]", true},
      {"GET", "/stats", "bad:host:x", true},
      {"GET", "/stats", "", true},
      {"GET", "/stats", std::nullopt, true},
      {"GET", "/", "rebound.example", true},
      {"GET", "/metrics", "rebound.example", true},
      {"GET", "/openapi.json", "rebound.example", true},
      {"GET", "/nowhere", "rebound.example", true},
      {"GET", "/nowhere", "glimpsor.example", false},  // 404
      {"OPTIONS", "/", "rebound.example", true},
      {"OPTIONS", "/", "glimpsor.example", false},
      // Health checks reach a replica by its address.
      {"GET", "/health", "rebound.example", false},
      {"GET", "/health/", "127.0.0.9:15080", false},
      {"GET", "/health-check", std::nullopt, false},
      {"GET", "/health-check/", "rebound.example", false},
      {"GET", "/ready", "127.0.0.9", false},
      {"GET", "/ready/", "rebound.example", false},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.host) headers.emplace_back("Host", *c.host);
    auto w = RunHandler(f.Mux(), MakeRequest(c.method, c.path, "", headers, "a body"));
    if (c.refused) {
      ++refused;
      EXPECT_EQ(w.Status(), 421) << w.Body();
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
      core::Json doc = ParseBody(w);
      EXPECT_EQ(doc["code"], (core::Json{{"name", "Misdirected"}, {"status", 421}}));
      EXPECT_EQ(doc["message"], "this service does not answer for the requested host");
    } else {
      // An allowed request can still end in 404 or 503, depending on its route and this fixture,
      // so all that is asked is that it was not turned away for its host.
      EXPECT_NE(w.Status(), 421) << w.Body();
    }
  }
  // Nine of the refused rows ask for /stats. The endpoint in the counter's name comes from the
  // path, so they are counted under "stats" although that route's own chain did not run.
  EXPECT_EQ(tel->recorder->counters[tel->Metric("status_code", "421", "stats")], 9u);
  const auto lines = f.sink->Find({"[ERROR] this service does not answer for the requested host"});
  // Each refusal is logged once, unlike failed token attempts past their limit. All rows send "a
  // body", and these lines must not hold it.
  EXPECT_EQ(lines.size(), refused) << f.sink->Text();
  for (const std::string& line : lines)
    EXPECT_THAT(line, Not(HasSubstr("a body")));
}

// Without the setting every host is served.
TEST(Router, WithoutListedHostsAnswersForAnyHost) {
  Fixture f;
  for (const char* host : {"rebound.example", "127.0.0.1:1", "[::1]", ""}) {
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats", "", {{"Host", host}}));
    EXPECT_NE(w.Status(), 421) << host;
  }
}

TEST(Lifecycle, CloseAndShutdownCloseTheTelemetryOnce) {
  // Both ways of stopping have to leave the same state behind; they differ in the line they log.
  // Close takes no argument, and Shutdown gets a context, here one without a deadline.
  for (bool graceful : {false, true}) {
    auto tel = std::make_shared<TestTelemetry>(true, true);
    Fixture f(tel);
    if (graceful) {
      f.srv->Shutdown(core::Context::Background());
      EXPECT_EQ(f.sink->Find({"[INFO ] server shutting down"}).size(), 1u);
    } else {
      f.srv->Close();
      EXPECT_EQ(f.sink->Find({"[INFO ] server closing"}).size(), 1u);
    }
    EXPECT_EQ(tel->closed, 1);
    // The server still has a telemetry object after it has stopped, so the call through Tel()
    // stays valid, but the object no longer leads to the recorder that was closed.
    EXPECT_EQ(f.srv->Tel()->Stats(), nullptr) << "the closed telemetry is still held";
    // Called on the test's own thread, so it has to return at once on a stopped server; if it
    // started to serve, the test would hang here.
    EXPECT_TRUE(f.srv->Serve()) << "a stopped server does not serve again";
    // The router goes on answering after the stop. With the recorder gone, the statistics route
    // gives its usual error and does not touch the closed telemetry.
    auto w = RunHandler(f.Mux(), MakeRequest("GET", "/stats"));
    EXPECT_EQ(w.Status(), 500);
  }
}

}  // namespace
}  // namespace glimpsor::server
