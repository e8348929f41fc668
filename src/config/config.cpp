#include "src/config/config.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::config {
namespace {

std::string Text(const char* name, const char* def) {
  std::string v = Env(name);
  return v.empty() ? std::string(def) : v;
}

std::int64_t Int(const char* name, std::int64_t def) {
  return ParseInt(Env(name)).value_or(def);
}

std::chrono::nanoseconds Duration(const char* name, std::chrono::nanoseconds def) {
  return core::ParseDuration(Env(name)).value_or(def);
}

// A duration that must be positive to mean anything.
std::chrono::nanoseconds PositiveDuration(const char* name, std::chrono::nanoseconds def) {
  auto d = Duration(name, def);
  return d > std::chrono::nanoseconds::zero() ? d : def;
}

// A comma-separated list: blanks around pieces trimmed, empty pieces dropped.
std::vector<std::string> List(const char* name, const char* def) {
  std::string list = Text(name, def);
  std::vector<std::string> out;
  std::string_view rest = list;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ')
      piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ')
      piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes a leading "-" but not a "+".
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool ParseBool(std::string_view s) {
  return core::ParseBool(s).value_or(false);
}

using namespace std::chrono_literals;

std::string ServerAddress() {
  return Text("GLIMPSOR_SERVER_ADDRESS", ":15080");
}
std::chrono::nanoseconds ServerTimeout() {
  return Duration("GLIMPSOR_SERVER_TIMEOUT", 30s);
}
bool ServiceMaintenance() {
  return ParseBool(Env("GLIMPSOR_SERVICE_MAINTENANCE"));
}
std::string ServiceVersion() {
  return Text("GLIMPSOR_SERVICE_VERSION", "dev");
}
std::string ServiceCommitID() {
  return Text("GLIMPSOR_SERVICE_COMMIT_ID", "none");
}
std::string ServiceBuildTime() {
  return Text("GLIMPSOR_SERVICE_BUILD_TIME", "none");
}

std::vector<std::string> ServiceDomains() {
  return List("GLIMPSOR_SERVICE_DOMAINS", "quorvant.com,quorvant.io");
}

std::uint64_t Workers() {
  std::int64_t n = Int("GLIMPSOR_WORKERS", 8);
  return n < 0 ? 8 : static_cast<std::uint64_t>(n);
}

std::string ChromiumPath() {
  std::string v = Env("GLIMPSOR_CHROMIUM_PATH");
  if (!v.empty() && Exists(v)) return v;
  for (const char* p : kChromiumSearch) {
    if (Exists(p)) return p;
  }
  return "/usr/bin/chromium";
}

std::int64_t ChromiumWidth() {
  return Int("GLIMPSOR_CHROMIUM_WIDTH", 1260);
}
std::int64_t ChromiumHeight() {
  return Int("GLIMPSOR_CHROMIUM_HEIGHT", 920);
}
std::chrono::nanoseconds ChromiumTimeout() {
  return Duration("GLIMPSOR_CHROMIUM_TIMEOUT", 30s);
}
std::string LogPath() {
  return Text("GLIMPSOR_LOG_PATH", "/var/log/quorvant/glimpsor.log");
}
std::string LogLevel() {
  return Text("GLIMPSOR_LOG_LEVEL", "INFO");
}
std::int64_t LogSize() {
  return Int("GLIMPSOR_LOG_SIZE", 100);
}
std::int64_t LogCount() {
  return Int("GLIMPSOR_LOG_COUNT", 5);
}

std::int64_t LogWorkers() {
  std::int64_t n = Int("GLIMPSOR_LOG_WORKERS", 8);
  return n < 0 ? 8 : n;
}

std::string RillHost() {
  return Text("GLIMPSOR_RILL_HOST", "localhost");
}

std::int64_t RillPort() {
  std::int64_t n = Int("GLIMPSOR_RILL_PORT", 8765);
  return n < 0 ? 0 : n;
}

std::string RillSender() {
  return Text("GLIMPSOR_RILL_SENDER", "glimpsor//mem:drop,private,backlog=4096");
}
std::string RillPass() {
  return Env("GLIMPSOR_RILL_PASS");
}

std::int64_t TraceWorkers() {
  std::int64_t n = Int("GLIMPSOR_TRACE_WORKERS", 8);
  return n < 0 ? 0 : n;
}

bool StatsDebug() {
  return ParseBool(Env("GLIMPSOR_STATS_DEBUG"));
}
// Kept as text for the registry, but only when it is a duration: anything else would stop the
// service from starting.
std::string StatsInterval() {
  std::string v = Env("GLIMPSOR_STATS_INTERVAL");
  return !v.empty() && core::ParseDuration(v) ? v : "0";
}
std::string StatsSubmissionURL() {
  return Text("GLIMPSOR_STATS_SUBMISSION_URL", "none");
}

CaptureMode GetCaptureMode() {
  std::string v = Env("GLIMPSOR_CAPTURE_MODE");
  if (v == "context") return CaptureMode::Context;
  if (v == "page") return CaptureMode::Page;
  return CaptureMode::Browser;
}

std::int64_t QueueLimit() {
  std::int64_t n = Int("GLIMPSOR_QUEUE_LIMIT", 0);
  return n < 0 ? 0 : n;
}

std::int64_t ChromiumRecycle() {
  std::int64_t n = Int("GLIMPSOR_CHROMIUM_RECYCLE", 200);
  return n < 0 ? 200 : n;
}

std::int64_t MaxCaptureHeight() {
  std::int64_t n = Int("GLIMPSOR_MAX_CAPTURE_HEIGHT", 16384);
  return n <= 0 ? 16384 : n;
}

std::int64_t MaxCaptureWidth() {
  std::int64_t n = Int("GLIMPSOR_MAX_CAPTURE_WIDTH", 16384);
  return n <= 0 ? 16384 : n;
}

std::chrono::nanoseconds ServerHeaderTimeout() {
  return PositiveDuration("GLIMPSOR_SERVER_HEADER_TIMEOUT", 10s);
}
std::chrono::nanoseconds ServerBodyTimeout() {
  return PositiveDuration("GLIMPSOR_SERVER_BODY_TIMEOUT", 30s);
}
std::chrono::nanoseconds ServerWriteTimeout() {
  return PositiveDuration("GLIMPSOR_SERVER_WRITE_TIMEOUT", 60s);
}
std::chrono::nanoseconds ServerIdleTimeout() {
  return PositiveDuration("GLIMPSOR_SERVER_IDLE_TIMEOUT", 60s);
}
std::int64_t ServerMaxConnections() {
  std::int64_t n = Int("GLIMPSOR_SERVER_MAX_CONNECTIONS", 4096);
  return n <= 0 ? 4096 : n;
}

TargetPolicy GetTargetPolicy() {
  return Env("GLIMPSOR_TARGET_POLICY") == "public" ? TargetPolicy::Public : TargetPolicy::Open;
}
std::vector<std::string> TargetHosts() {
  return List("GLIMPSOR_TARGET_HOSTS", "");
}

std::chrono::nanoseconds ShutdownTimeout() {
  return PositiveDuration("GLIMPSOR_SHUTDOWN_TIMEOUT", 2s);
}

}  // namespace glimpsor::config
