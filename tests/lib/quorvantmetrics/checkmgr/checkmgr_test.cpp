// Check manager creation, readiness, the trap derived from each URL form, and metric activation.
#include "lib/quorvantmetrics/checkmgr/checkmgr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/core/host.hpp"
#include "tests/support/testing/env.hpp"

namespace quorvantmetrics::checkmgr {
namespace {

using namespace std::chrono_literals;

// Checks what the check manager makes of its Config without opening a connection. Most tests build
// a Config with WithURL, pass it to New, which reports bad settings, and call Initialize, after
// which GetSubmissionURL derives a trap or an error. The error texts are compared word for word,
// so rewording a message breaks these tests. Platform settings are looked up in the Config, then
// the environment, then the build, and the tests override each source in turn. The last tests
// cover the text parsers and the loggers.
constexpr const char* kFakeCA =
    "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";

using glimpsor::testing::ScopedEnv;

// Sets the API host and CA explicitly, so tests using it do not depend on the environment or the
// build. Tests of those two sources start from a plain Config.
Config WithURL(std::string url) {
  Config c;
  c.Check.SubmissionURL = std::move(url);
  c.Platform.CAPEM = kFakeCA;
  c.Platform.APIHost = "api.example.test";
  return c;
}

// Returns null when creation fails, after recording the failure, so callers check the pointer
// before using it.
std::unique_ptr<CheckManager> Ready(const Config& c) {
  auto [cm, err] = New(&c);
  EXPECT_FALSE(err) << *err;
  if (!cm) return nullptr;
  cm->Initialize();
  // The binding has to be moved explicitly, because a return statement does not do so for a
  // structured binding and a unique_ptr has no copy.
  return std::move(cm);
}

TEST(CheckManagerNew, RefusesAbsentConfigurationAndMissingURL) {
  auto [cm, err] = New(nullptr);
  EXPECT_EQ(cm, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "invalid Check Manager configuration (nil)");

  Config empty;
  // Assigns through the bindings of the first call, so the manager and the error are both replaced
  // and nothing is left over from the previous step.
  std::tie(cm, err) = New(&empty);
  EXPECT_EQ(cm, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "invalid check manager configuration (no API token AND no submission url)");

  // A token alone passes creation (there is no REST client to use it, so nothing else changes).
  Config token;
  token.API.TokenKey = "k";
  std::tie(cm, err) = New(&token);
  EXPECT_FALSE(err);
}

TEST(CheckManagerNew, ParseMessagesNameWhatWasParsed) {
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to a plain function pointer, which keeps the
    // table a simple array.
    void (*set)(Config&);
    const char* want;
  };
  const Case cases[] = {
      {"check id", [](Config& c) { c.Check.ID = "12a"; },
       "converting check id: parsing \"12a\": invalid syntax"},
      {"negative check id", [](Config& c) { c.Check.ID = "-1"; },
       "converting check id: parsing \"-1\": invalid syntax"},
      {"huge check id", [](Config& c) { c.Check.ID = "18446744073709551616"; },
       "converting check id: parsing \"18446744073709551616\": value out of range"},
      {"force", [](Config& c) { c.Check.ForceMetricActivation = "yes"; },
       "parsing force metric activation: invalid boolean \"yes\""},
      {"max url age", [](Config& c) { c.Check.MaxURLAge = "60"; },
       "parsing max url age: invalid duration \"60\""},
      {"broker id", [](Config& c) { c.Broker.ID = "x"; },
       "parsing broker id: parsing \"x\": invalid syntax"},
      {"broker response time", [](Config& c) { c.Broker.MaxResponseTime = "fast"; },
       "parsing broker max response time: invalid duration \"fast\""},
      // Parsed in a fixed order: the check id is reported before the later fields.
      {"order",
       [](Config& c) {
         // All three fields are invalid, yet only the check id is reported, so parsing stops at
         // the first error. The next case leaves the id out and gets the URL age before the broker
         // id.
         c.Check.ID = "a";
         c.Check.MaxURLAge = "b";
         c.Broker.ID = "c";
       },
       "converting check id: parsing \"a\": invalid syntax"},
      {"order 2",
       [](Config& c) {
         c.Check.MaxURLAge = "b";
         c.Broker.ID = "c";
       },
       "parsing max url age: invalid duration \"b\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh Config with a usable URL. Without the URL, New would refuse
    // the missing address and not report the parse error. The huge id is 2^64, one more than an
    // unsigned 64-bit integer holds, hence "out of range" and not "invalid syntax".
    Config c = WithURL("http://127.0.0.1/x");
    tc.set(c);
    auto [cm, err] = New(&c);
    EXPECT_EQ(cm, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, tc.want);
  }
}

TEST(CheckManagerNew, Defaults) {
  Config c;
  // "none" counts as a submission URL, so creation succeeds with every other field unset.
  c.Check.SubmissionURL = "none";
  auto [cm, err] = New(&c);
  ASSERT_FALSE(err) << *err;

  std::string host = core::HostName();
  // Repeats the fallback expected of the manager, so the test also passes on a machine whose host
  // name cannot be read.
  if (host.empty()) host = "unknown";
  // No setting here supplies "checkmgr_test", yet it is expected in both the instance id and the
  // search tag. The target and display name then default to the instance id.
  const std::string instance = host + ":checkmgr_test";
  EXPECT_EQ(cm->CheckInstanceID(), instance);
  EXPECT_EQ(cm->CheckTarget(), instance);
  EXPECT_EQ(cm->CheckDisplayName(), instance);
  EXPECT_EQ(cm->CheckSearchTag(), std::vector<std::string>{"service:checkmgr_test"});
  EXPECT_TRUE(cm->CheckTags().empty());
  EXPECT_EQ(cm->CheckType(), "httptrap");
  // An id that was not given reads as 0, for the check here and for the broker below.
  EXPECT_EQ(cm->CheckID(), 0u);
  EXPECT_FALSE(cm->ForceMetricActivation());
  EXPECT_EQ(cm->TrapMaxURLAge(), 60s);
  EXPECT_EQ(cm->BrokerID(), 0u);
  EXPECT_TRUE(cm->BrokerSelectTag().empty());
  EXPECT_EQ(cm->BrokerMaxResponseTime(), 500ms);
  EXPECT_EQ(cm->CheckSubmissionURL(), "none");
  EXPECT_FALSE(cm->Debug());
  ASSERT_NE(cm->Log(), nullptr);
  cm->Log()->Printf("dropped %d\n", 1);  // the discard sink
}

TEST(CheckManagerNew, GivenValuesAreKept) {
  Config c = WithURL("http://127.0.0.1/x");
  c.Check.ID = "42";
  c.Check.InstanceID = "inst";
  // Splitting at the commas gives " a:b ", " c:d" and two empty pieces. Spaces are removed and
  // empty pieces dropped, which leaves two tags.
  c.Check.SearchTag = " a:b , c:d,,";
  // Spaces inside a tag are removed as well, not only those at its ends, so " y z" becomes "yz".
  c.Check.Tags = "x, y z";
  c.Check.MaxURLAge = "1m30s";
  c.Check.ForceMetricActivation = "T";
  c.Check.Type = "json";
  c.Broker.ID = "7";
  c.Broker.SelectTag = "dc:1 ,dc:2";
  c.Broker.MaxResponseTime = "2s";
  c.Debug = true;
  auto [cm, err] = New(&c);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(cm->CheckID(), 42u);
  EXPECT_EQ(cm->CheckInstanceID(), "inst");
  // Only the instance id was set. The target and the display name follow it, as they follow the
  // default one.
  EXPECT_EQ(cm->CheckTarget(), "inst");
  EXPECT_EQ(cm->CheckDisplayName(), "inst");
  EXPECT_EQ(cm->CheckSearchTag(), (std::vector<std::string>{"a:b", "c:d"}));
  EXPECT_EQ(cm->CheckTags(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(cm->TrapMaxURLAge(), 90s);
  EXPECT_TRUE(cm->ForceMetricActivation());
  EXPECT_EQ(cm->CheckType(), "json");
  EXPECT_EQ(cm->BrokerID(), 7u);
  EXPECT_EQ(cm->BrokerSelectTag(), (std::vector<std::string>{"dc:1", "dc:2"}));
  EXPECT_EQ(cm->BrokerMaxResponseTime(), 2s);
  EXPECT_TRUE(cm->Debug());
}

TEST(CheckManager, ReadyOnlyAfterInitialize) {
  Config c = WithURL("none");
  auto [cm, err] = New(&c);
  ASSERT_FALSE(err);
  EXPECT_FALSE(cm->IsReady());
  // Before Initialize the URL is reported as unavailable although the Config has one. Callers have
  // to initialize the manager before they ask for a trap.
  auto [trap, terr] = cm->GetSubmissionURL();
  ASSERT_TRUE(terr);
  EXPECT_EQ(*terr, "get submission url - submission url unavailable");

  cm->Initialize();
  EXPECT_TRUE(cm->IsReady());
  cm->Initialize();  // a second call changes nothing
  EXPECT_TRUE(cm->IsReady());
}

// For https the host decides about TLS settings. WithURL names api.example.test as the API host,
// so URLs with that host get none, and other https hosts get the platform CA. The comparison
// ignores case and port, as "API.Example.Test:443" shows.
TEST(CheckManager, TrapForEachURLForm) {
  struct Case {
    const char* url;
    const char* want_url;  // the trap's URL text
    const char* want_scheme;
    bool socket;
    const char* sockfile;
    bool tls;
  };
  const Case cases[] = {
      {"none", "none", "", false, "", false},
      {"ftp://trap.example.test/x", "ftp://trap.example.test/x", "ftp", false, "", false},
      {"http://127.0.0.1:8080/module/httptrap/uuid/secret",
       "http://127.0.0.1:8080/module/httptrap/uuid/secret", "http", false, "", false},
      {"HTTP://127.0.0.1/x", "http://127.0.0.1/x", "http", false, "", false},
      {"http+unix:///tmp/a.sock/write/x", "http+unix://quorvant-agent/write/x", "http+unix", true,
       "/tmp/a.sock", false},
      // Both groups are greedy: the last "/write/" splits socket file and id.
      {"http+unix:///run/write/agent.sock/write/id", "http+unix://quorvant-agent/write/id",
       "http+unix", true, "/run/write/agent.sock", false},
      {"https://api.example.test/module/httptrap/x", "https://api.example.test/module/httptrap/x",
       "https", false, "", false},
      {"https://API.Example.Test:443/x", "https://API.Example.Test:443/x", "https", false, "",
       false},
      {"https://trap.example.test:43191/module/httptrap/x",
       "https://trap.example.test:43191/module/httptrap/x", "https", false, "", true},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "https", false, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto cm = Ready(WithURL(tc.url));
    ASSERT_NE(cm, nullptr);
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(trap.URL.buffer(), tc.want_url);
    EXPECT_EQ(trap.URL.scheme(), tc.want_scheme);
    EXPECT_EQ(trap.IsSocket, tc.socket);
    // The optional has to agree with the IsSocket flag. The transport is read only in the socket
    // rows, since it is empty in the others.
    EXPECT_EQ(trap.SockTransport.has_value(), tc.socket);
    if (tc.socket) {
      EXPECT_EQ(trap.SockTransport->SocketPath, tc.sockfile);
      EXPECT_EQ(trap.SockTransport->Host, "quorvant-agent");
      EXPECT_EQ(trap.SockTransport->ConnectTimeout, 100ms);
      EXPECT_EQ(trap.SockTransport->WriteTimeout, 1s);
      // These one-second limits appear as "1000 ms" in the timeout messages of the peer tests.
      EXPECT_EQ(trap.SockTransport->ReadTimeout, 1s);
    }
    EXPECT_EQ(trap.TLS.has_value(), tc.tls);
    if (tc.tls) {
      // Only the platform CA is trusted, and the URL's own host is verified.
      ASSERT_TRUE(trap.TLS->RootCAs);
      EXPECT_EQ(*trap.TLS->RootCAs, kFakeCA);
      EXPECT_EQ(trap.TLS->ServerName, "");
    }
  }
}

TEST(CheckManager, TrapFailures) {
  struct Case {
    const char* url;
    std::string want;  // exact, or a prefix when it ends with "*"
  };
  // Of the socket URLs, the first has nothing after "/write/", the second has nothing before it,
  // and the third does not contain it. The last two fail as URLs, with an unclosed bracket and a
  // space in the host.
  const Case cases[] = {
      // Failure texts name the address by scheme, host and port only (its path may carry a token).
      {"http+unix://host/write/", "get submission url - invalid socket url (http+unix://host)"},
      {"http+unix:///write/x", "get submission url - invalid socket url (http+unix://)"},
      {"http+unix:///tmp/a.sock/x", "get submission url - invalid socket url (http+unix://)"},
      {"http://[::1/x", "get submission url: *"},
      {"http://exa mple/x", "get submission url: *"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto cm = Ready(WithURL(tc.url));
    ASSERT_NE(cm, nullptr);
    // A malformed URL does not stop the manager from becoming ready. The error first appears when
    // the trap is requested.
    EXPECT_TRUE(cm->IsReady());
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_TRUE(err);
    // A trailing "*" makes the row a prefix match. The rest of the message has to be non-empty but
    // is not compared, so the parser's own wording is free to change.
    if (tc.want.back() == '*') {
      const std::string prefix = tc.want.substr(0, tc.want.size() - 1);
      EXPECT_EQ(err->substr(0, prefix.size()), prefix) << *err;
      EXPECT_GT(err->size(), prefix.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(*err, tc.want);
    }
  }
}

TEST(CheckManager, BrokerTLSIsUsedAsGiven) {
  Config c = WithURL("https://api.example.test/x");  // even for the API host
  c.Broker.TLS = TLSConfig{std::nullopt, "trap.example.test"};
  auto cm = Ready(c);
  auto [trap, err] = cm->GetSubmissionURL();
  ASSERT_FALSE(err) << *err;
  ASSERT_TRUE(trap.TLS);
  // WithURL did configure a platform CA, but it is not filled in here. Broker settings replace
  // both the API host rule and the platform CA.
  EXPECT_FALSE(trap.TLS->RootCAs);
  EXPECT_EQ(trap.TLS->ServerName, "trap.example.test");
}

TEST(CheckManager, PlatformSettingsFromConfigEnvironmentAndBuild) {
  // Both variables must be absent for the build-default blocks below. A value inherited from the
  // machine running the test would otherwise take the place of the built-in one.
  ScopedEnv no_host("QUORVANT_API_HOST", nullptr);
  ScopedEnv no_file("QUORVANT_PLATFORM_CA_FILE", nullptr);

  // Build defaults: the API host has one; no CA is compiled in unless the build was given one.
  {
    Config c;
    c.Check.SubmissionURL = "https://" + std::string(BuiltinAPIHost()) + "/x";
    auto cm = Ready(c);
    EXPECT_EQ(cm->PlatformAPIHost(), BuiltinAPIHost());
    EXPECT_FALSE(BuiltinAPIHost().empty());
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_FALSE(err) << *err;
    // The URL uses the built-in API host, so no CA is needed and the trap is available even in a
    // build without one.
    EXPECT_FALSE(trap.TLS);
  }
  // A build that was given a CA would return a trap here, so the error is checked only when none
  // is compiled in.
  if (BuiltinPlatformCAPEM().empty()) {
    Config c;
    c.Check.SubmissionURL = "https://trap.example.test/x";
    auto cm = Ready(c);
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "get submission url - platform CA unavailable: no platform CA configured");
  }

  // The environment names the host and a CA file, read on first use.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("checkmgr-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca_file = dir + "/ca.pem";
  { std::ofstream(ca_file) << kFakeCA; }
  {
    // These overrides last until the end of the block, so each manager has to be created and asked
    // for its trap inside it.
    ScopedEnv host("QUORVANT_API_HOST", "api.env.test");
    ScopedEnv file("QUORVANT_PLATFORM_CA_FILE", ca_file.c_str());
    Config c;
    c.Check.SubmissionURL = "https://api.env.test/x";
    auto cm = Ready(c);
    EXPECT_EQ(cm->PlatformAPIHost(), "api.env.test");
    auto [api, err] = cm->GetSubmissionURL();
    ASSERT_FALSE(err) << *err;
    EXPECT_FALSE(api.TLS);

    // Reusing the Config with another host makes the CA necessary, so this is the step that shows
    // the file named by the environment being read.
    c.Check.SubmissionURL = "https://other.test/x";
    cm = Ready(c);
    auto [other, err2] = cm->GetSubmissionURL();
    ASSERT_FALSE(err2) << *err2;
    ASSERT_TRUE(other.TLS && other.TLS->RootCAs);
    EXPECT_EQ(*other.TLS->RootCAs, kFakeCA);

    // The configuration wins over the environment.
    Config o = WithURL("https://api.env.test/x");
    cm = Ready(o);
    EXPECT_EQ(cm->PlatformAPIHost(), "api.example.test");
    auto [overridden, err3] = cm->GetSubmissionURL();
    ASSERT_FALSE(err3) << *err3;
    // With the API host taken from the Config, api.env.test is an ordinary host again and receives
    // TLS settings. The same URL had none when the environment decided.
    EXPECT_TRUE(overridden.TLS);
  }
  {
    // The missing file causes no error at creation. It is reported by GetSubmissionURL, with the
    // path and the system's reason.
    ScopedEnv file("QUORVANT_PLATFORM_CA_FILE", (dir + "/missing.pem").c_str());
    Config c;
    c.Check.SubmissionURL = "https://other.test/x";
    auto cm = Ready(c);
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "get submission url - platform CA unavailable: reading " + dir +
                        "/missing.pem: No such file or directory");
  }
  {
    Config c = WithURL("https://other.test/x");
    // This text has no PEM markers and is refused. kFakeCA passes in the other tests because it
    // has them, although its content is no real certificate.
    c.Platform.CAPEM = "not a certificate";
    auto cm = Ready(c);
    auto [trap, err] = cm->GetSubmissionURL();
    ASSERT_TRUE(err);
    EXPECT_EQ(
        *err,
        "get submission url - platform CA unavailable: no PEM certificate in the platform CA");
  }
  std::filesystem::remove_all(dir);
}

TEST(CheckManager, EveryMetricIsActiveAndNoneIsActivated) {
  auto cm = Ready(WithURL("none"));
  // The list includes an empty name and one with stream tags, since the answers must not depend on
  // the name. ActivateMetric and AddMetricTags return false for every name, whichever flag is
  // passed.
  for (const char* name : {"", "requests|ST[kind:x]", "latency"}) {
    EXPECT_TRUE(cm->IsMetricActive(name));
    EXPECT_FALSE(cm->ActivateMetric(name));
    EXPECT_FALSE(cm->AddMetricTags(name, {"a:b"}, true));
    EXPECT_FALSE(cm->AddMetricTags(name, {"a:b"}, false));
  }
  // Reporting "latency" as active through an update must leave the answer as it was before.
  cm->UpdateCheck({{"latency", "histogram", "active"}});
  EXPECT_TRUE(cm->IsMetricActive("latency"));
}

TEST(ParseText, BooleansAndDurations) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto [v, err] = ParseBool(t);
    EXPECT_FALSE(err) << t;
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto [v, err] = ParseBool(f);
    EXPECT_FALSE(err) << f;
    EXPECT_FALSE(v) << f;
  }
  // Only the twelve spellings above are accepted. Mixed case such as "tRUE" is refused, and a
  // leading space is not trimmed.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    auto [v, err] = ParseBool(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(*err, "invalid boolean \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(ParseDuration("1m30s").first, 90s);
  // Zero is the one number tested here that needs no unit. "10" is refused, just as "60" was for
  // the URL age.
  EXPECT_EQ(ParseDuration("0").first, 0s);
  EXPECT_EQ(*ParseDuration("10").second, "invalid duration \"10\"");
}

TEST(Logger, PrintfFormatsAndStderrSinkPrefixesTheTime) {
  // Printf does the formatting and hands the finished text to Print, so overriding Print alone is
  // enough to see what a sink receives.
  struct Capture : Logger {
    std::vector<std::string> lines;
    void Print(std::string_view m) override { lines.emplace_back(m); }
  } cap;
  cap.Printf("%d stats sent\n", 12);
  // 5000 characters show that a long message arrives whole and as a single entry, not cut to a
  // fixed buffer size.
  cap.Printf("%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "12 stats sent\n");
  EXPECT_EQ(cap.lines[1].size(), 5000u);

  testing::internal::CaptureStderr();
  // This message has no newline and the debug one below has its own. The expected output has
  // exactly one after each, so the sink adds a newline only where it is missing.
  NewStderrLogger()->Printf("check not ready, skipping metric submission");
  // With debugging off the message is discarded. The pattern is anchored at both ends, so a leaked
  // line would fail the match.
  DefaultLogger(false)->Printf("never shown");
  DefaultLogger(true)->Printf("debug line\n");
  const std::string out = testing::internal::GetCapturedStderr();
  // "2006/01/02 15:04:05 message\n", one line per entry.
  EXPECT_TRUE(testing::Matches(testing::ContainsRegex(
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} check not ready, skipping metric "
      "submission\n[0-9/]+ [0-9:]+ debug line\n$"))(out))
      << out;
}

}  // namespace
}  // namespace quorvantmetrics::checkmgr
