#include "src/config/config.hpp"
#include "tests/support/testing/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace std::chrono_literals;
namespace config = glimpsor::config;

using glimpsor::testing::ScopedEnv;

TEST(Config, DefaultsWithNoEnvironment) {
  for (const char* v : {"GLIMPSOR_SERVER_ADDRESS", "GLIMPSOR_WORKERS", "GLIMPSOR_SERVER_TIMEOUT",
                        "GLIMPSOR_CHROMIUM_TIMEOUT", "GLIMPSOR_SERVICE_MAINTENANCE"}) {
    unsetenv(v);
  }
  EXPECT_EQ(config::ServerAddress(), ":15080");
  EXPECT_EQ(config::Workers(), 8u);
  EXPECT_EQ(config::ChromiumWidth(), 1260);
  EXPECT_EQ(config::ChromiumHeight(), 920);
  EXPECT_EQ(config::ServerTimeout(), 30s);
  EXPECT_EQ(config::ChromiumTimeout(), 30s);
  EXPECT_FALSE(config::ServiceMaintenance());
  EXPECT_EQ(config::ServiceVersion(), "dev");
  EXPECT_EQ(config::ServiceCommitID(), "none");
  EXPECT_EQ(config::ServiceBuildTime(), "none");
  EXPECT_EQ(config::LogPath(), "/var/log/quorvant/glimpsor.log");
  EXPECT_EQ(config::LogLevel(), "INFO");
  EXPECT_EQ(config::RillHost(), "localhost");
  EXPECT_EQ(config::RillPort(), 8765);
  EXPECT_EQ(config::RillSender(), "glimpsor//mem:drop,private,backlog=4096");
  EXPECT_EQ(config::RillPass(), "");
  EXPECT_EQ(config::StatsInterval(), "0");
  EXPECT_EQ(config::StatsSubmissionURL(), "none");
  EXPECT_EQ(config::ServiceDomains(), (std::vector<std::string>{"quorvant.com", "quorvant.io"}));
}

TEST(Config, IntegersParseInBaseTenOnly) {
  EXPECT_EQ(config::ParseInt("42"), 42);
  EXPECT_EQ(config::ParseInt("+42"), 42);
  EXPECT_EQ(config::ParseInt("-42"), -42);
  EXPECT_EQ(config::ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(config::ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "abc", "0x10", "1e3", " 1", "1 ", "1_000", "+-1", "-", "+",
                          "9223372036854775808", "1.0"}) {
    EXPECT_FALSE(config::ParseInt(bad).has_value()) << bad;
  }
}

TEST(Config, PerVariableClamps) {
  struct Case {
    const char* var;
    const char* value;
    std::int64_t (*get)();
    std::int64_t want;
  };
  auto workers = [] { return static_cast<std::int64_t>(config::Workers()); };
  const Case cases[] = {
      {"GLIMPSOR_WORKERS", "abc", workers, 8},
      {"GLIMPSOR_WORKERS", "-2", workers, 8},
      {"GLIMPSOR_WORKERS", "0", workers, 0},
      {"GLIMPSOR_WORKERS", "3", workers, 3},
      {"GLIMPSOR_LOG_WORKERS", "-3", config::LogWorkers, 8},
      {"GLIMPSOR_LOG_WORKERS", "0", config::LogWorkers, 0},
      {"GLIMPSOR_TRACE_WORKERS", "-3", config::TraceWorkers, 0},
      {"GLIMPSOR_TRACE_WORKERS", "x", config::TraceWorkers, 8},
      {"GLIMPSOR_RILL_PORT", "-1", config::RillPort, 0},
      {"GLIMPSOR_RILL_PORT", "70000", config::RillPort, 70000},
      {"GLIMPSOR_CHROMIUM_WIDTH", "-5", config::ChromiumWidth, -5},
      {"GLIMPSOR_LOG_SIZE", "-3", config::LogSize, -3},
      {"GLIMPSOR_LOG_COUNT", "abc", config::LogCount, 5},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(c.get(), c.want) << c.var << "=" << c.value;
  }
}

TEST(Config, Durations) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  for (auto c : {Case{"30", 30s}, Case{"0", 0s}, Case{"1m", 60s}, Case{"-5s", -5s},
                 Case{"1.5h", 90min}, Case{"soon", 30s}}) {
    ScopedEnv env("GLIMPSOR_SERVER_TIMEOUT", c.value);
    EXPECT_EQ(config::ServerTimeout(), c.want) << c.value;
  }
}

TEST(Config, BooleansAreReadOnEveryCall) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    ScopedEnv env("GLIMPSOR_SERVICE_MAINTENANCE", on);
    EXPECT_TRUE(config::ServiceMaintenance()) << on;
  }
  for (const char* off : {"0", "f", "FALSE", "yes", "on", "ON", "tRUE", ""}) {
    ScopedEnv env("GLIMPSOR_SERVICE_MAINTENANCE", off);
    EXPECT_FALSE(config::ServiceMaintenance()) << off;
  }
}

TEST(Config, ChromiumPathSearch) {
  auto dir =
      std::filesystem::temp_directory_path() / ("glimpsor-config-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto exe = dir / "my-chromium";
  std::ofstream(exe) << "";
  {
    ScopedEnv env("GLIMPSOR_CHROMIUM_PATH", exe.c_str());
    EXPECT_EQ(config::ChromiumPath(), exe.string());
  }
  {
    ScopedEnv env("GLIMPSOR_CHROMIUM_PATH", (dir / "missing").c_str());
    std::string want = "/usr/bin/chromium";
    for (const char* p : config::kChromiumSearch) {
      if (std::filesystem::exists(p)) {
        want = p;
        break;
      }
    }
    EXPECT_EQ(config::ChromiumPath(), want);
  }
  std::filesystem::remove_all(dir);
}

TEST(Config, ServiceDomainsList) {
  ScopedEnv env("GLIMPSOR_SERVICE_DOMAINS", " a.example , ,b.example");
  EXPECT_EQ(config::ServiceDomains(), (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(Config, OperatingSettings) {
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    std::function<bool()> holds;
  };
  using config::CaptureMode;
  using config::TargetPolicy;
  const Case cases[] = {
      {"GLIMPSOR_CAPTURE_MODE", nullptr,
       [] { return config::GetCaptureMode() == CaptureMode::Browser; }},
      {"GLIMPSOR_CAPTURE_MODE", "context",
       [] { return config::GetCaptureMode() == CaptureMode::Context; }},
      {"GLIMPSOR_CAPTURE_MODE", "page",
       [] { return config::GetCaptureMode() == CaptureMode::Page; }},
      {"GLIMPSOR_CAPTURE_MODE", "Page",
       [] { return config::GetCaptureMode() == CaptureMode::Browser; }},
      {"GLIMPSOR_QUEUE_LIMIT", nullptr, [] { return config::QueueLimit() == 0; }},
      {"GLIMPSOR_QUEUE_LIMIT", "5", [] { return config::QueueLimit() == 5; }},
      {"GLIMPSOR_QUEUE_LIMIT", "-5", [] { return config::QueueLimit() == 0; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", nullptr, [] { return config::ChromiumRecycle() == 200; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", "0", [] { return config::ChromiumRecycle() == 0; }},
      {"GLIMPSOR_CHROMIUM_RECYCLE", "-1", [] { return config::ChromiumRecycle() == 200; }},
      {"GLIMPSOR_MAX_CAPTURE_HEIGHT", "0", [] { return config::MaxCaptureHeight() == 16384; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", nullptr, [] { return config::MaxCaptureWidth() == 16384; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", "2000", [] { return config::MaxCaptureWidth() == 2000; }},
      {"GLIMPSOR_MAX_CAPTURE_WIDTH", "-1", [] { return config::MaxCaptureWidth() == 16384; }},
      {"GLIMPSOR_SERVER_HEADER_TIMEOUT", nullptr,
       [] { return config::ServerHeaderTimeout() == 10s; }},
      {"GLIMPSOR_SERVER_HEADER_TIMEOUT", "-1s",
       [] { return config::ServerHeaderTimeout() == 10s; }},
      {"GLIMPSOR_SERVER_BODY_TIMEOUT", "1m", [] { return config::ServerBodyTimeout() == 60s; }},
      {"GLIMPSOR_SERVER_WRITE_TIMEOUT", nullptr,
       [] { return config::ServerWriteTimeout() == 60s; }},
      {"GLIMPSOR_SERVER_IDLE_TIMEOUT", "0s", [] { return config::ServerIdleTimeout() == 60s; }},
      {"GLIMPSOR_SERVER_MAX_CONNECTIONS", "x",
       [] { return config::ServerMaxConnections() == 4096; }},
      {"GLIMPSOR_TARGET_POLICY", "public",
       [] { return config::GetTargetPolicy() == TargetPolicy::Public; }},
      {"GLIMPSOR_TARGET_POLICY", "closed",
       [] { return config::GetTargetPolicy() == TargetPolicy::Open; }},
      {"GLIMPSOR_TARGET_HOSTS", "a.example, .b.example",
       [] {
         return config::TargetHosts() == std::vector<std::string>{"a.example", ".b.example"};
       }},
      {"GLIMPSOR_STATS_INTERVAL", "10s", [] { return config::StatsInterval() == "10s"; }},
      {"GLIMPSOR_STATS_INTERVAL", "often", [] { return config::StatsInterval() == "0"; }},
      {"GLIMPSOR_SHUTDOWN_TIMEOUT", nullptr, [] { return config::ShutdownTimeout() == 2s; }},
      {"GLIMPSOR_SHUTDOWN_TIMEOUT", "10s", [] { return config::ShutdownTimeout() == 10s; }},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.var, c.value);
    EXPECT_TRUE(c.holds()) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}
