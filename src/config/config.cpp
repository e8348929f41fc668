#include "src/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::config {
namespace {

// The variable's value; empty when unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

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
    std::string_view piece = core::TrimBlanks(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// A count that must be positive to mean anything.
std::int64_t Positive(std::int64_t n, std::int64_t def) {
  return n > 0 ? n : def;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string ChromiumPath() {
  std::string v = Env("GLIMPSOR_CHROMIUM_PATH");
  if (!v.empty() && Exists(v)) return v;
  for (const char* p : kChromiumSearch) {
    if (Exists(p)) return p;
  }
  return "/usr/bin/chromium";
}

}  // namespace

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

Settings Load() {
  Settings s;
  s.server_address = Text("GLIMPSOR_SERVER_ADDRESS", ":15080");
  s.server_timeout = Duration("GLIMPSOR_SERVER_TIMEOUT", 30s);
  s.server_header_timeout = PositiveDuration("GLIMPSOR_SERVER_HEADER_TIMEOUT", 10s);
  s.server_body_timeout = PositiveDuration("GLIMPSOR_SERVER_BODY_TIMEOUT", 30s);
  s.server_write_timeout = PositiveDuration("GLIMPSOR_SERVER_WRITE_TIMEOUT", 60s);
  s.server_idle_timeout = PositiveDuration("GLIMPSOR_SERVER_IDLE_TIMEOUT", 60s);
  s.server_max_connections = Positive(Int("GLIMPSOR_SERVER_MAX_CONNECTIONS", 4096), 4096);
  s.shutdown_timeout = PositiveDuration("GLIMPSOR_SHUTDOWN_TIMEOUT", 2s);
  s.api_tokens = Env("GLIMPSOR_API_TOKENS");

  s.service_maintenance = ParseBool(Env("GLIMPSOR_SERVICE_MAINTENANCE"));
  s.service_version = Text("GLIMPSOR_SERVICE_VERSION", "dev");
  s.service_commit_id = Text("GLIMPSOR_SERVICE_COMMIT_ID", "none");
  s.service_build_time = Text("GLIMPSOR_SERVICE_BUILD_TIME", "none");
  s.service_domains = List("GLIMPSOR_SERVICE_DOMAINS", "quorvant.com,quorvant.io");

  const std::int64_t workers = Int("GLIMPSOR_WORKERS", 8);
  s.workers = workers < 0 ? 8 : static_cast<std::uint64_t>(workers);
  const std::string mode = Env("GLIMPSOR_CAPTURE_MODE");
  s.capture_mode = mode == "context" ? CaptureMode::Context
                   : mode == "page"  ? CaptureMode::Page
                                     : CaptureMode::Browser;
  s.queue_limit = std::max<std::int64_t>(Int("GLIMPSOR_QUEUE_LIMIT", 0), 0);
  s.client_queue_limit = std::max<std::int64_t>(Int("GLIMPSOR_CLIENT_QUEUE_LIMIT", 0), 0);
  s.client_header = Env("GLIMPSOR_CLIENT_HEADER");
  s.chromium_path = ChromiumPath();
  if (std::string path = Env("PATH"); !path.empty()) s.search_path = std::move(path);
  s.chromium_width = Int("GLIMPSOR_CHROMIUM_WIDTH", 1260);
  s.chromium_height = Int("GLIMPSOR_CHROMIUM_HEIGHT", 920);
  s.chromium_timeout = Duration("GLIMPSOR_CHROMIUM_TIMEOUT", 30s);
  const std::int64_t recycle = Int("GLIMPSOR_CHROMIUM_RECYCLE", 200);
  s.chromium_recycle = recycle < 0 ? 200 : recycle;
  const std::int64_t standby = Int("GLIMPSOR_CHROMIUM_STANDBY", 1);
  s.chromium_standby =
      std::min<std::uint64_t>(standby < 0 ? 1 : static_cast<std::uint64_t>(standby), s.workers);
  s.chromium_share = Positive(Int("GLIMPSOR_CHROMIUM_SHARE", 2), 2);
  s.max_capture_height = Positive(Int("GLIMPSOR_MAX_CAPTURE_HEIGHT", 65000), 65000);
  s.max_capture_width = Positive(Int("GLIMPSOR_MAX_CAPTURE_WIDTH", 16384), 16384);

  s.share_captures = core::ParseBool(Env("GLIMPSOR_SHARE_CAPTURES")).value_or(true);
  s.cache_ttl = std::max(Duration("GLIMPSOR_CACHE_TTL", 0s), std::chrono::nanoseconds::zero());
  s.cache_size = Positive(Int("GLIMPSOR_CACHE_SIZE", 256), 256);

  s.target_policy =
      Env("GLIMPSOR_TARGET_POLICY") == "public" ? TargetPolicy::Public : TargetPolicy::Open;
  s.target_hosts = List("GLIMPSOR_TARGET_HOSTS", "");

  s.log_path = Text("GLIMPSOR_LOG_PATH", "/var/log/quorvant/glimpsor.log");
  s.log_level = Text("GLIMPSOR_LOG_LEVEL", "INFO");
  s.log_size = Int("GLIMPSOR_LOG_SIZE", 100);
  s.log_count = Int("GLIMPSOR_LOG_COUNT", 5);
  const std::int64_t log_workers = Int("GLIMPSOR_LOG_WORKERS", 8);
  s.log_workers = log_workers < 0 ? 8 : log_workers;

  s.rill_host = Text("GLIMPSOR_RILL_HOST", "localhost");
  s.rill_port = std::max<std::int64_t>(Int("GLIMPSOR_RILL_PORT", 8765), 0);
  s.rill_sender = Text("GLIMPSOR_RILL_SENDER", "glimpsor//mem:drop,private,backlog=4096");
  s.rill_pass = Env("GLIMPSOR_RILL_PASS");
  s.trace_workers = std::max<std::int64_t>(Int("GLIMPSOR_TRACE_WORKERS", 8), 0);

  s.stats_debug = ParseBool(Env("GLIMPSOR_STATS_DEBUG"));
  // Kept as text for the registry, but only when it is a duration: anything else would stop the
  // service from starting.
  const std::string interval = Env("GLIMPSOR_STATS_INTERVAL");
  s.stats_interval = !interval.empty() && core::ParseDuration(interval) ? interval : "0";
  s.stats_submission_url = Text("GLIMPSOR_STATS_SUBMISSION_URL", "none");

  const std::string scope = Env("GLIMPSOR_CACHE_SCOPE");
  s.cache_scope = scope == "client"   ? CacheScope::Client
                  : scope == "shared" ? CacheScope::Shared
                                      : CacheScope::Auto;
  s.settle_limit = PositiveDuration("GLIMPSOR_SETTLE_LIMIT", 3s);
  s.max_capture_pixels = Positive(Int("GLIMPSOR_MAX_CAPTURE_PIXELS", 81'900'000), 81'900'000);
  s.server_hosts = List("GLIMPSOR_SERVER_HOSTS", "");
  s.auth_failure_limit = Positive(Int("GLIMPSOR_AUTH_FAILURE_LIMIT", 10), 10);
  return s;
}

}  // namespace glimpsor::config
