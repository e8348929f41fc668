#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace config = glimpsor::config;

namespace {

// Sets (or with nullptr unsets) a variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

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
