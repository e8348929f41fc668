/*
 * Checks how settings are read from environment variables: the defaults, the accepted spellings,
 * and what becomes of values that are malformed or out of range. Most tests put one variable in
 * place with a ScopedEnv, call config::Load and compare a field of the result. Load has to run
 * while the override is alive, so the tables hold functions that call it, not values computed in
 * advance. Two tests work without the environment: one calls ParseInt directly, the other assigns
 * to the fields of a Settings made by hand.
 */
#include "src/config/config.hpp"
#include "tests/support/testing/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

using namespace std::chrono_literals;
namespace config = glimpsor::config;

using glimpsor::testing::ScopedEnv;

// Whoever runs the tests may have GLIMPSOR_ variables set, so these are removed first; otherwise
// the test would compare that person's settings with the defaults.
TEST(Config, DefaultsWithNoEnvironment) {
  // The names are collected first and unset in a second loop, because changing the environment
  // while walking environ could move or shorten the array under the loop.
  std::vector<std::string> set;
  // Entries have the form NAME=value, and a null pointer ends the array.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var = *e;
    // Keeps the part before the first "=", so "GLIMPSOR_WORKERS=3" gives "GLIMPSOR_WORKERS". It is
    // stored as a string of its own, since a view would point into the environment that is about
    // to change.
    if (var.starts_with("GLIMPSOR_")) set.emplace_back(var.substr(0, var.find('=')));
  }
  // Declared outside the loop so that the variables are still unset when Load runs. A null value
  // stands for unset, which is not the same as empty.
  ScopedEnv env;
  for (const auto& name : set)
    env.Set(name, nullptr);
  const config::Settings s = config::Load();
  EXPECT_EQ(s.server_address, ":15080");
  EXPECT_EQ(s.workers, 8u);
  EXPECT_EQ(s.chromium_width, 1260);
  EXPECT_EQ(s.chromium_height, 920);
  EXPECT_EQ(s.server_timeout, 30s);
  EXPECT_EQ(s.chromium_timeout, 30s);
  EXPECT_FALSE(s.service_maintenance);
  EXPECT_EQ(s.service_version, "dev");
  EXPECT_EQ(s.service_commit_id, "none");
  EXPECT_EQ(s.service_build_time, "none");
  EXPECT_EQ(s.log_path, "/var/log/quorvant/glimpsor.log");
  EXPECT_EQ(s.log_level, "INFO");
  EXPECT_EQ(s.rill_host, "localhost");
  EXPECT_EQ(s.rill_port, 8765);
  EXPECT_EQ(s.rill_sender, "glimpsor//mem:drop,private,backlog=4096");
  EXPECT_EQ(s.rill_pass, "");
  // Kept as text, unlike the timeouts above, so the default is the string "0" and not a duration.
  EXPECT_EQ(s.stats_interval, "0");
  EXPECT_EQ(s.stats_submission_url, "none");
  EXPECT_EQ(s.service_domains, (std::vector<std::string>{"quorvant.com", "quorvant.io"}));

  // A default-constructed value, which tests and tools build on, holds the same defaults; only
  // the two values found on this machine (the browser and PATH) are not settings' defaults.
  config::Settings defaults;
  // Taken over from the loaded settings before the comparison, as both depend on the machine; left
  // alone they could make the two values differ where every default agrees.
  defaults.chromium_path = s.chromium_path;
  defaults.search_path = s.search_path;
  EXPECT_TRUE(s == defaults);
}

// The whole text has to be a number: trailing characters, spaces, separators, hex and exponents
// are refused rather than read up to the first odd character. A single leading sign is fine, so
// "+42" is 42, while "+-1" and a lone sign are not.
TEST(Config, IntegersParseInBaseTenOnly) {
  EXPECT_EQ(config::ParseInt("42"), 42);
  EXPECT_EQ(config::ParseInt("+42"), 42);
  EXPECT_EQ(config::ParseInt("-42"), -42);
  // Both ends of the 64-bit range parse. One more, 9223372036854775808, is refused below and does
  // not wrap round to a negative number.
  EXPECT_EQ(config::ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(config::ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "abc", "0x10", "1e3", " 1", "1 ", "1_000", "+-1", "-", "+",
                          "9223372036854775808", "1.0"}) {
    EXPECT_FALSE(config::ParseInt(bad).has_value()) << bad;
  }
}

// Negative numbers are not treated alike, so a shared clamp would break some of these cases: -2
// workers falls back to the default 8, -3 trace workers becomes 0, and a width of -5 is kept as it
// stands.
TEST(Config, PerVariableClamps) {
  struct Case {
    const char* var;
    const char* value;
    // Called after the variable is set. The cast to a 64-bit integer lets one table hold fields of
    // different types.
    std::function<std::int64_t()> get;
    std::int64_t want;
  };
  auto workers = [] { return static_cast<std::int64_t>(config::Load().workers); };
  // Text that is no number gives the default, while 0 is a value of its own for the worker counts
  // and stays 0. The port is raised to 0 from below but has no upper bound here, so 70000 passes
  // through.
  const Case cases[] = {
      {"GLIMPSOR_WORKERS", "abc", workers, 8},
      {"GLIMPSOR_WORKERS", "-2", workers, 8},
      {"GLIMPSOR_WORKERS", "0", workers, 0},
      {"GLIMPSOR_WORKERS", "3", workers, 3},
      {"GLIMPSOR_LOG_WORKERS", "-3",
       [] { return static_cast<std::int64_t>(config::Load().log_workers); }, 8},
      {"GLIMPSOR_LOG_WORKERS", "0",
       [] { return static_cast<std::int64_t>(config::Load().log_workers); }, 0},
      {"GLIMPSOR_TRACE_WORKERS", "-3",
       [] { return static_cast<std::int64_t>(config::Load().trace_workers); }, 0},
      {"GLIMPSOR_TRACE_WORKERS", "x",
       [] { return static_cast<std::int64_t>(config::Load().trace_workers); }, 8},
      {"GLIMPSOR_RILL_PORT", "-1",
       [] { return static_cast<std::int64_t>(config::Load().rill_port); }, 0},
      {"GLIMPSOR_RILL_PORT", "70000",
       [] { return static_cast<std::int64_t>(config::Load().rill_port); }, 70000},
      {"GLIMPSOR_CHROMIUM_WIDTH", "-5",
       [] { return static_cast<std::int64_t>(config::Load().chromium_width); }, -5},
      {"GLIMPSOR_LOG_SIZE", "-3", [] { return static_cast<std::int64_t>(config::Load().log_size); },
       -3},
      {"GLIMPSOR_LOG_COUNT", "abc",
       [] { return static_cast<std::int64_t>(config::Load().log_count); }, 5},
  };
  for (const auto& c : cases) {
    // Created anew in each round, so that every case runs under its own variable and value.
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(c.get(), c.want) << c.var << "=" << c.value;
  }
}

// For this variable a bare number counts as seconds and a negative duration is kept. "soon" does
// not parse and gives the default, which happens to equal the 30s of the first case.
TEST(Config, Durations) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  // Everything converts to nanoseconds without loss, so 1.5h and 90min compare equal exactly.
  for (auto c : {Case{"30", 30s}, Case{"0", 0s}, Case{"1m", 60s}, Case{"-5s", -5s},
                 Case{"1.5h", 90min}, Case{"soon", 30s}}) {
    ScopedEnv env("GLIMPSOR_SERVER_TIMEOUT", c.value);
    EXPECT_EQ(config::Load().server_timeout, c.want) << c.value;
  }
}

// Only a fixed set of spellings is known, and case matters within it: "True" counts, "tRUE" does
// not.
TEST(Config, BooleanSpellings) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    ScopedEnv env("GLIMPSOR_SERVICE_MAINTENANCE", on);
    EXPECT_TRUE(config::Load().service_maintenance) << on;
  }
  // Apart from the real spellings of false, these are words that are not recognised and leave the
  // default, which is false here. GLIMPSOR_SHARE_CAPTURES below shows the other side: its default
  // is true, so "off" leaves it on.
  for (const char* off : {"0", "f", "FALSE", "yes", "on", "ON", "tRUE", ""}) {
    ScopedEnv env("GLIMPSOR_SERVICE_MAINTENANCE", off);
    EXPECT_FALSE(config::Load().service_maintenance) << off;
  }
}

TEST(Config, ChromiumPathSearch) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("glimpsor-config-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto exe = dir / "my-chromium";
  // An empty file without execute permission is enough, because Load is only expected to find that
  // the path exists; nothing is started here.
  std::ofstream(exe) << "";
  {
    ScopedEnv env("GLIMPSOR_CHROMIUM_PATH", exe.c_str());
    EXPECT_EQ(config::Load().chromium_path, exe.string());
  }
  {
    ScopedEnv env("GLIMPSOR_CHROMIUM_PATH", (dir / "missing").c_str());
    // The answer when none of the searched paths exists. The loop repeats the search on this
    // machine, first existing path first, so the test holds whichever browsers are installed.
    std::string want = "/usr/bin/chromium";
    for (const char* p : config::kChromiumSearch) {
      if (std::filesystem::exists(p)) {
        want = p;
        break;
      }
    }
    EXPECT_EQ(config::Load().chromium_path, want);
  }
  std::filesystem::remove_all(dir);
}

// Spaces round a name are trimmed and entries left empty are dropped, so this text with two commas
// gives two domains.
TEST(Config, ServiceDomainsList) {
  ScopedEnv env("GLIMPSOR_SERVICE_DOMAINS", " a.example , ,b.example");
  EXPECT_EQ(config::Load().service_domains, (std::vector<std::string>{"a.example", "b.example"}));
}

// Cases for one variable mostly go from unset to a good value to a bad one. Reading them together
// shows the default and whether a bad value returns to it or moves to a bound.
TEST(Config, OperatingSettings) {
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    // Loads the settings itself, so it must be called only after the round's variable is in place.
    std::function<bool()> holds;
  };
  using config::CaptureMode;
  using config::TargetPolicy;
  // Words for modes, policies and scopes match exactly: "Page" and "Shared" give the defaults, and
  // an unknown policy such as "closed" gives Open. Zero depends on the setting: it is kept for
  // recycling and standby, but gives the default for the share, the cache size and the capture
  // limits. Durations differ too: "60" is refused for the cache lifetime and leaves 0s, although a
  // bare number is accepted for GLIMPSOR_SERVER_TIMEOUT.
  const Case cases[] = {
      {"GLIMPSOR_CAPTURE_MODE", nullptr,
       [] { return config::Load().capture_mode == CaptureMode::Browser; }},
      {"GLIMPSOR_CAPTURE_MODE", "context",
       [] { return config::Load().capture_mode == CaptureMode::Context; }},
      {"GLIMPSOR_CAPTURE_MODE", "page",
       [] { return config::Load().capture_mode == CaptureMode::Page; }},
      {"GLIMPSOR_CAPTURE_MODE", "Page",
       [] { return config::Load().capture_mode == CaptureMode::Browser; }},
      {"GLIMPSOR_QUEUE_LIMIT", nullptr, [] { return config::Load().queue_limit == 0; }},
      {"GLIMPSOR_QUEUE_LIMIT", "5", [] { return config::Load().queue_limit == 5; }},
      {"GLIMPSOR_QUEUE_LIMIT", "-5", [] { return config::Load().queue_limit == 0; }},
      {"GLIMPSOR_CLIENT_QUEUE_LIMIT", nullptr,
       [] { return config::Load().client_queue_limit == 0; }},
      {"GLIMPSOR_CLIENT_QUEUE_LIMIT", "4", [] { return config::Load().client_queue_limit == 4; }},
      {"GLIMPSOR_CLIENT_QUEUE_LIMIT", "-4", [] { return config::Load().client_queue_limit == 0; }},
      {"GLIMPSOR_CLIENT_QUEUE_LIMIT", "many",
       [] { return config::Load().client_queue_limit == 0; }},
      {"GLIMPSOR_CLIENT_HEADER", nullptr, [] { return config::Load().client_header.empty(); }},
      {"GLIMPSOR_CLIENT_HEADER", "X-Forwarded-For",
       [] { return config::Load().client_header == "X-Forwarded-For"; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", nullptr, [] { return config::Load().chromium_recycle == 200; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", "0", [] { return config::Load().chromium_recycle == 0; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", "-1", [] { return config::Load().chromium_recycle == 200; }},
      {"GLIMPSOR_CHROMIUM_SHARE", nullptr, [] { return config::Load().chromium_share == 2; }},
      {"GLIMPSOR_CHROMIUM_SHARE", "1", [] { return config::Load().chromium_share == 1; }},
      {"GLIMPSOR_CHROMIUM_SHARE", "4", [] { return config::Load().chromium_share == 4; }},
      {"GLIMPSOR_CHROMIUM_SHARE", "0", [] { return config::Load().chromium_share == 2; }},
      {"GLIMPSOR_CHROMIUM_SHARE", "x", [] { return config::Load().chromium_share == 2; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", nullptr, [] { return config::Load().chromium_standby == 1; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", "0", [] { return config::Load().chromium_standby == 0; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", "3", [] { return config::Load().chromium_standby == 3; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", "-2", [] { return config::Load().chromium_standby == 1; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", "two", [] { return config::Load().chromium_standby == 1; }},
      // At most one per worker: 8 by default, or as many as GLIMPSOR_WORKERS says.
      {"GLIMPSOR_CHROMIUM_STANDBY", "100", [] { return config::Load().chromium_standby == 8; }},
      {"GLIMPSOR_CHROMIUM_STANDBY", "5",
       [] {
         // A second override inside the first. It lives until the lambda returns, so Load sees
         // both variables, and the 5 asked for is cut to the 2 workers.
         ScopedEnv workers("GLIMPSOR_WORKERS", "2");
         return config::Load().chromium_standby == 2;
       }},
      {"GLIMPSOR_CHROMIUM_STANDBY", nullptr,
       [] {
         // The cap applies to the default as well: with no workers, the usual one standby browser
         // becomes 0.
         ScopedEnv workers("GLIMPSOR_WORKERS", "0");
         return config::Load().chromium_standby == 0;
       }},
      {"GLIMPSOR_MAX_CAPTURE_HEIGHT", "0",
       [] { return config::Load().max_capture_height == 65000; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", nullptr,
       [] { return config::Load().max_capture_width == 16384; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", "2000",
       [] { return config::Load().max_capture_width == 2000; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", "-1",
       [] { return config::Load().max_capture_width == 16384; }},
      {"GLIMPSOR_SERVER_HEADER_TIMEOUT", nullptr,
       [] { return config::Load().server_header_timeout == 10s; }},
      {"GLIMPSOR_SERVER_HEADER_TIMEOUT", "-1s",
       [] { return config::Load().server_header_timeout == 10s; }},
      {"GLIMPSOR_SERVER_BODY_TIMEOUT", "1m",
       [] { return config::Load().server_body_timeout == 60s; }},
      {"GLIMPSOR_SERVER_WRITE_TIMEOUT", nullptr,
       [] { return config::Load().server_write_timeout == 60s; }},
      {"GLIMPSOR_SERVER_IDLE_TIMEOUT", "0s",
       [] { return config::Load().server_idle_timeout == 60s; }},
      {"GLIMPSOR_SERVER_MAX_CONNECTIONS", "x",
       [] { return config::Load().server_max_connections == 4096; }},
      {"GLIMPSOR_TARGET_POLICY", "public",
       [] { return config::Load().target_policy == TargetPolicy::Public; }},
      {"GLIMPSOR_TARGET_POLICY", "closed",
       [] { return config::Load().target_policy == TargetPolicy::Open; }},
      {"GLIMPSOR_TARGET_HOSTS", "a.example, .b.example",
       [] {
         // Only the spaces are trimmed. The leading dot is part of the entry and has to survive.
         return config::Load().target_hosts == std::vector<std::string>{"a.example", ".b.example"};
       }},
      {"GLIMPSOR_STATS_INTERVAL", "10s", [] { return config::Load().stats_interval == "10s"; }},
      {"GLIMPSOR_STATS_INTERVAL", "often", [] { return config::Load().stats_interval == "0"; }},
      {"GLIMPSOR_SHUTDOWN_TIMEOUT", nullptr, [] { return config::Load().shutdown_timeout == 2s; }},
      {"GLIMPSOR_SHARE_CAPTURES", nullptr, [] { return config::Load().share_captures; }},
      {"GLIMPSOR_SHARE_CAPTURES", "false", [] { return !config::Load().share_captures; }},
      {"GLIMPSOR_SHARE_CAPTURES", "0", [] { return !config::Load().share_captures; }},
      {"GLIMPSOR_SHARE_CAPTURES", "off", [] { return config::Load().share_captures; }},
      {"GLIMPSOR_CACHE_TTL", nullptr, [] { return config::Load().cache_ttl == 0s; }},
      {"GLIMPSOR_CACHE_TTL", "90s", [] { return config::Load().cache_ttl == 90s; }},
      {"GLIMPSOR_CACHE_TTL", "-5s", [] { return config::Load().cache_ttl == 0s; }},
      {"GLIMPSOR_CACHE_TTL", "60", [] { return config::Load().cache_ttl == 0s; }},
      {"GLIMPSOR_CACHE_SIZE", nullptr, [] { return config::Load().cache_size == 256; }},
      {"GLIMPSOR_CACHE_SIZE", "64", [] { return config::Load().cache_size == 64; }},
      {"GLIMPSOR_CACHE_SIZE", "0", [] { return config::Load().cache_size == 256; }},
      {"GLIMPSOR_CACHE_SIZE", "-1", [] { return config::Load().cache_size == 256; }},
      {"GLIMPSOR_SHUTDOWN_TIMEOUT", "10s", [] { return config::Load().shutdown_timeout == 10s; }},
      {"GLIMPSOR_API_TOKENS", nullptr, [] { return config::Load().api_tokens.empty(); }},
      {"GLIMPSOR_API_TOKENS", " a1, b2 ", [] { return config::Load().api_tokens == " a1, b2 "; }},
      {"GLIMPSOR_API_TOKENS", "@/etc/glimpsor/tokens",
       [] { return config::Load().api_tokens == "@/etc/glimpsor/tokens"; }},
      {"GLIMPSOR_CACHE_SCOPE", nullptr,
       [] { return config::Load().cache_scope == config::CacheScope::Auto; }},
      {"GLIMPSOR_CACHE_SCOPE", "client",
       [] { return config::Load().cache_scope == config::CacheScope::Client; }},
      {"GLIMPSOR_CACHE_SCOPE", "shared",
       [] { return config::Load().cache_scope == config::CacheScope::Shared; }},
      {"GLIMPSOR_CACHE_SCOPE", "Shared",
       [] { return config::Load().cache_scope == config::CacheScope::Auto; }},
      {"GLIMPSOR_SETTLE_LIMIT", nullptr, [] { return config::Load().settle_limit == 3s; }},
      {"GLIMPSOR_SETTLE_LIMIT", "500ms", [] { return config::Load().settle_limit == 500ms; }},
      {"GLIMPSOR_SETTLE_LIMIT", "0s", [] { return config::Load().settle_limit == 3s; }},
      {"GLIMPSOR_SETTLE_LIMIT", "soon", [] { return config::Load().settle_limit == 3s; }},
      {"GLIMPSOR_MAX_CAPTURE_PIXELS", nullptr,
       [] { return config::Load().max_capture_pixels == 81'900'000; }},
      {"GLIMPSOR_MAX_CAPTURE_PIXELS", "1000000",
       [] { return config::Load().max_capture_pixels == 1'000'000; }},
      {"GLIMPSOR_MAX_CAPTURE_PIXELS", "0",
       [] { return config::Load().max_capture_pixels == 81'900'000; }},
      {"GLIMPSOR_SERVER_HOSTS", nullptr, [] { return config::Load().server_hosts.empty(); }},
      {"GLIMPSOR_SERVER_HOSTS", " glimpsor.example ,, [::1],localhost ",
       [] {
         // The same list rules as for the service domains, and the brackets of an IPv6 address are
         // kept. The API tokens above are different: " a1, b2 " comes back unsplit with its
         // spaces, and a value starting with "@" is returned as written, not replaced by a file's
         // contents.
         return config::Load().server_hosts ==
                std::vector<std::string>{"glimpsor.example", "[::1]", "localhost"};
       }},
      {"GLIMPSOR_AUTH_FAILURE_LIMIT", nullptr,
       [] { return config::Load().auth_failure_limit == 10; }},
      {"GLIMPSOR_AUTH_FAILURE_LIMIT", "3", [] { return config::Load().auth_failure_limit == 3; }},
      {"GLIMPSOR_AUTH_FAILURE_LIMIT", "0", [] { return config::Load().auth_failure_limit == 10; }},
      {"GLIMPSOR_AUTH_FAILURE_LIMIT", "-2", [] { return config::Load().auth_failure_limit == 10; }},
      {"GLIMPSOR_MAX_PDF_SIZE", nullptr, [] { return config::Load().max_pdf_size == 100; }},
      {"GLIMPSOR_MAX_PDF_SIZE", "20", [] { return config::Load().max_pdf_size == 20; }},
      {"GLIMPSOR_MAX_PDF_SIZE", "0", [] { return config::Load().max_pdf_size == 100; }},
      {"GLIMPSOR_MAX_PDF_SIZE", "big", [] { return config::Load().max_pdf_size == 100; }},
      {"GLIMPSOR_SIGNING_KEYS", nullptr, [] { return config::Load().signing_keys.empty(); }},
      {"GLIMPSOR_SIGNING_KEYS", "@/etc/glimpsor/signing-keys",
       [] { return config::Load().signing_keys == "@/etc/glimpsor/signing-keys"; }},
      {"GLIMPSOR_SIGNING_MAX_AGE", nullptr, [] { return config::Load().signing_max_age == 168h; }},
      {"GLIMPSOR_SIGNING_MAX_AGE", "1h", [] { return config::Load().signing_max_age == 1h; }},
      {"GLIMPSOR_SIGNING_MAX_AGE", "0s", [] { return config::Load().signing_max_age == 168h; }},
      {"GLIMPSOR_BLOCKER_DIR", nullptr,
       [] { return config::Load().blocker_dir == "/usr/share/glimpsor/blocker"; }},
      {"GLIMPSOR_BLOCKER_DIR", "/opt/blocker",
       [] { return config::Load().blocker_dir == "/opt/blocker"; }},
      {"GLIMPSOR_MAX_REQUEST_BODY", nullptr,
       [] { return config::Load().max_request_body == 5 * 1024 * 1024; }},
      {"GLIMPSOR_MAX_REQUEST_BODY", "1000", [] { return config::Load().max_request_body == 1000; }},
      {"GLIMPSOR_MAX_REQUEST_BODY", "0",
       [] { return config::Load().max_request_body == 5 * 1024 * 1024; }},
      {"GLIMPSOR_AD_LISTS", nullptr,
       [] {
         // Two entries, not four: neighbouring string literals join into one, and the only comma
         // between them stands after the first path.
         return config::Load().ad_lists == std::vector<std::string>{
                                               "/usr/share/chromium/extensions/ublock-origin/"
                                               "assets/thirdparties/easylist/easylist.txt",
                                               "/usr/share/chromium/extensions/ublock-origin/"
                                               "assets/thirdparties/easylist/easyprivacy.txt"};
       }},
      {"GLIMPSOR_AD_LISTS", "/opt/a.txt,/opt/b.txt",
       [] {
         // A list given in the variable replaces the default paths; it is not added to them.
         return config::Load().ad_lists == std::vector<std::string>{"/opt/a.txt", "/opt/b.txt"};
       }},
  };
  for (const auto& c : cases) {
    // A null value removes the variable for the round, so the cases for defaults do not depend on
    // the environment the tests were started in.
    ScopedEnv env(c.var, c.value);
    // Null is swapped for a word before printing, because streaming a null character pointer is
    // undefined behaviour.
    EXPECT_TRUE(c.holds()) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

// A range Load guarantees holds for a value set by hand too, so that the parts need no check of
// their own (a share of 0 workers per browser would divide by zero).
TEST(Config, HandSetValuesStayInRange) {
  struct Case {
    const char* what;
    // Returns the result of the assignment, which is the field after it has been brought into
    // range: writing 0 to the share gives back 1. With a plain integer field the 0 would come back
    // and the case would fail.
    std::function<std::int64_t(config::Settings&)> set;
    std::int64_t want;
  };
  // A value set by hand moves to the nearest bound, while Load puts the default in its place: a
  // share of 0 becomes 1 here but 2 from the environment. The two extreme cache sizes show that
  // the lower bound holds without overflow and that the upper end is left as it is.
  const Case cases[] = {
      {"share 0", [](auto& s) { return s.chromium_share = 0; }, 1},
      {"share -4", [](auto& s) { return s.chromium_share = -4; }, 1},
      {"share 3", [](auto& s) { return s.chromium_share = 3; }, 3},
      {"client queue limit -1", [](auto& s) { return s.client_queue_limit = -1; }, 0},
      {"client queue limit 0", [](auto& s) { return s.client_queue_limit = 0; }, 0},
      {"log workers -2", [](auto& s) { return s.log_workers = -2; }, 0},
      {"pixels 0", [](auto& s) { return s.max_capture_pixels = 0; }, 1},
      {"pixels 5", [](auto& s) { return s.max_capture_pixels = 5; }, 5},
      {"cache size INT64_MIN", [](auto& s) { return s.cache_size = INT64_MIN; }, 1},
      {"cache size INT64_MAX", [](auto& s) { return s.cache_size = INT64_MAX; }, INT64_MAX},
  };
  for (const auto& c : cases) {
    // A fresh value for each case, so that no assignment from an earlier one can influence the
    // result.
    config::Settings s;
    EXPECT_EQ(c.set(s), c.want) << c.what;
  }
}
