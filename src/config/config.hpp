// Settings. Every accessor reads its environment variable afresh on every call (nothing is
// cached) and silently falls back to its default when the value is unset, empty or does not parse.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimpsor::config {

// Parse rules shared by the accessors (and by anything else that reads settings).
// A base-10, optionally signed 64-bit integer with nothing else around it.
std::optional<std::int64_t> ParseInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool ParseBool(std::string_view text);
// The variable's value; empty when unset.
std::string Env(const char* name);

std::string ServerAddress();               // GLIMPSOR_SERVER_ADDRESS, ":15080"
std::chrono::nanoseconds ServerTimeout();  // GLIMPSOR_SERVER_TIMEOUT, 30s
bool ServiceMaintenance();                 // GLIMPSOR_SERVICE_MAINTENANCE, false
std::string ServiceVersion();              // GLIMPSOR_SERVICE_VERSION, "dev"
std::string ServiceCommitID();             // GLIMPSOR_SERVICE_COMMIT_ID, "none"
std::string ServiceBuildTime();            // GLIMPSOR_SERVICE_BUILD_TIME, "none"
// GLIMPSOR_SERVICE_DOMAINS, "quorvant.com,quorvant.io": the web application's domains whose
// origins (and their sub-domains' origins) are echoed in CORS answers. Split on ",", blanks
// trimmed, empty pieces dropped.
std::vector<std::string> ServiceDomains();
// GLIMPSOR_WORKERS, 8. A negative value is out of range for a count and gives the default.
std::uint64_t Workers();
std::string ChromiumPath();                  // GLIMPSOR_CHROMIUM_PATH, first existing browser
std::int64_t ChromiumWidth();                // GLIMPSOR_CHROMIUM_WIDTH, 1260, no range check
std::int64_t ChromiumHeight();               // GLIMPSOR_CHROMIUM_HEIGHT, 920, no range check
std::chrono::nanoseconds ChromiumTimeout();  // GLIMPSOR_CHROMIUM_TIMEOUT, 30s
std::string LogPath();                       // GLIMPSOR_LOG_PATH, "/var/log/quorvant/glimpsor.log"
std::string LogLevel();                      // GLIMPSOR_LOG_LEVEL, "INFO"
std::int64_t LogSize();       // GLIMPSOR_LOG_SIZE, 100 (megabytes; clamped by the log file)
std::int64_t LogCount();      // GLIMPSOR_LOG_COUNT, 5 (clamped by the log file)
std::int64_t LogWorkers();    // GLIMPSOR_LOG_WORKERS, 8; negative gives 8
std::string RillHost();       // GLIMPSOR_RILL_HOST, "localhost"
std::int64_t RillPort();      // GLIMPSOR_RILL_PORT, 8765; negative gives 0
std::string RillSender();     // GLIMPSOR_RILL_SENDER, "glimpsor//mem:drop,private,backlog=4096"
std::string RillPass();       // GLIMPSOR_RILL_PASS, empty
std::int64_t TraceWorkers();  // GLIMPSOR_TRACE_WORKERS, 8; negative gives 0
bool StatsDebug();            // GLIMPSOR_STATS_DEBUG, false
std::string StatsInterval();  // GLIMPSOR_STATS_INTERVAL, "0"
std::string StatsSubmissionURL();  // GLIMPSOR_STATS_SUBMISSION_URL, "none"

// How a capture job uses Chromium.
enum class CaptureMode {
  Browser,  // a fresh browser process per job
  Context,  // a fresh browser context of the worker's own browser per job
  Page,     // the worker's one page, its state cleared between jobs (trusted pages only)
};
// GLIMPSOR_CAPTURE_MODE: "browser" (default), "context" or "page"; anything else is the default.
CaptureMode GetCaptureMode();
// GLIMPSOR_QUEUE_LIMIT, 0: with N > 0 a request that finds N jobs waiting is refused at once;
// 0 (or negative) waits for room in the job queue.
std::int64_t QueueLimit();
// GLIMPSOR_CHROMIUM_RECYCLE, 200: jobs after which a warm worker browser is replaced (0: never;
// negative gives the default).
std::int64_t ChromiumRecycle();
// GLIMPSOR_MAX_CAPTURE_HEIGHT, 16384 CSS pixels at which a screenshot clip is cut (not positive
// gives the default).
std::int64_t MaxCaptureHeight();
// GLIMPSOR_MAX_CAPTURE_WIDTH, 16384 CSS pixels at which a screenshot clip is cut (not positive
// gives the default).
std::int64_t MaxCaptureWidth();

// Connection time limits and cap of the HTTP server; a value that is not positive gives the
// default.
std::chrono::nanoseconds ServerHeaderTimeout();  // GLIMPSOR_SERVER_HEADER_TIMEOUT, 10s
std::chrono::nanoseconds ServerBodyTimeout();    // GLIMPSOR_SERVER_BODY_TIMEOUT, 30s
std::chrono::nanoseconds ServerWriteTimeout();   // GLIMPSOR_SERVER_WRITE_TIMEOUT, 60s
std::chrono::nanoseconds ServerIdleTimeout();    // GLIMPSOR_SERVER_IDLE_TIMEOUT, 60s
std::int64_t ServerMaxConnections();             // GLIMPSOR_SERVER_MAX_CONNECTIONS, 4096

// Which addresses a capture may reach.
enum class TargetPolicy {
  Open,    // every http(s) target
  Public,  // only public internet addresses (plus the hosts of GLIMPSOR_TARGET_HOSTS)
};
// GLIMPSOR_TARGET_POLICY: "open" (default) or "public"; anything else is the default.
TargetPolicy GetTargetPolicy();
// GLIMPSOR_TARGET_HOSTS, empty: host names a page's own host must be one of when set; a leading
// "." allows sub-domains. Split like GLIMPSOR_SERVICE_DOMAINS.
std::vector<std::string> TargetHosts();

// GLIMPSOR_SHUTDOWN_TIMEOUT, 2s: how long a stop lets work in flight finish and queues drain
// (not positive gives the default).
std::chrono::nanoseconds ShutdownTimeout();

// The browsers looked for, in order, when GLIMPSOR_CHROMIUM_PATH does not name an existing file.
inline constexpr const char* kChromiumSearch[] = {
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/google-chrome",
};

}  // namespace glimpsor::config
