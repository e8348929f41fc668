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

// The browsers looked for, in order, when GLIMPSOR_CHROMIUM_PATH does not name an existing file.
inline constexpr const char* kChromiumSearch[] = {
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/google-chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
};

}  // namespace glimpsor::config
