// Settings: read from the environment once, at start-up, into one value (Settings) that is passed
// to each part of the service. An unset, empty or unparsable variable gives its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glimpsor::config {

// Parse rules shared by Load (and by anything else that reads settings).
// A base-10, optionally signed 64-bit integer with nothing else around it.
std::optional<std::int64_t> ParseInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool ParseBool(std::string_view text);

// A number that is never below Min: Load stores only values in range, and a value set by hand
// below Min is kept as Min, so a part that takes the setting needs no check of its own. Reads as
// a T wherever one is wanted.
template <class T, T Min>
class AtLeast {
 public:
  constexpr AtLeast(T v = Min) : v_(v < Min ? Min : v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator T() const { return v_; }              // NOLINT(google-explicit-constructor)

 private:
  T v_;
};

// Which addresses a capture may reach.
enum class TargetPolicy {
  Open,    // every http(s) target
  Public,  // only public internet addresses (plus the hosts of GLIMPSOR_TARGET_HOSTS)
};

// How a capture job uses Chromium.
enum class CaptureMode {
  Browser,  // a fresh browser process per job
  Context,  // a fresh browser context of the worker's own browser per job
  Page,     // the worker's one page, its state cleared between jobs (trusted pages only)
};

// Whose requests a kept image and a capture in flight answer.
enum class CacheScope {
  Auto,    // Client when access tokens are on, else Shared
  Client,  // only the client's own (the client's name is part of the key)
  Shared,  // every client that asks for the same picture
};

// Every setting of the service. Load reads them from the environment once, when the process
// starts; each part is handed this value (or the piece it needs) and never reads the environment
// itself. A default-constructed value holds every default, so a test builds the settings it needs
// by changing fields. Each comment names the variable, its default and what Load does with a value
// that is out of range; a value that does not parse always gives the default.
struct Settings {
  // The HTTP server.
  std::string server_address = ":15080";  // GLIMPSOR_SERVER_ADDRESS
  // GLIMPSOR_SERVER_TIMEOUT
  std::chrono::nanoseconds server_timeout = std::chrono::seconds(30);
  // Connection time limits and cap; a value that is not positive gives the default.
  // GLIMPSOR_SERVER_HEADER_TIMEOUT
  std::chrono::nanoseconds server_header_timeout = std::chrono::seconds(10);
  // GLIMPSOR_SERVER_BODY_TIMEOUT
  std::chrono::nanoseconds server_body_timeout = std::chrono::seconds(30);
  // GLIMPSOR_SERVER_WRITE_TIMEOUT
  std::chrono::nanoseconds server_write_timeout = std::chrono::seconds(60);
  // GLIMPSOR_SERVER_IDLE_TIMEOUT
  std::chrono::nanoseconds server_idle_timeout = std::chrono::seconds(60);
  AtLeast<std::int64_t, 1> server_max_connections = 4096;  // GLIMPSOR_SERVER_MAX_CONNECTIONS
  // GLIMPSOR_SHUTDOWN_TIMEOUT: how long a stop lets work in flight finish and queues drain (not
  // positive gives the default).
  std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(2);

  // GLIMPSOR_API_TOKENS: the access tokens the image route asks for, as the variable gives them:
  // comma-separated tokens, or "@<path>" naming a file with one token a line (kept as text here;
  // server::AccessTokens reads it). Empty: no token is asked for.
  std::string api_tokens;

  // The service's identity and mode.
  bool service_maintenance = false;         // GLIMPSOR_SERVICE_MAINTENANCE
  std::string service_version = "dev";      // GLIMPSOR_SERVICE_VERSION
  std::string service_commit_id = "none";   // GLIMPSOR_SERVICE_COMMIT_ID
  std::string service_build_time = "none";  // GLIMPSOR_SERVICE_BUILD_TIME
  // GLIMPSOR_SERVICE_DOMAINS: the web application's domains whose origins (and their sub-domains'
  // origins) are echoed in CORS answers. Split on ",", blanks trimmed, empty pieces dropped.
  std::vector<std::string> service_domains = {"quorvant.com", "quorvant.io"};

  // The capture pool.
  std::uint64_t workers = 8;                        // GLIMPSOR_WORKERS; negative gives the default
  CaptureMode capture_mode = CaptureMode::Browser;  // GLIMPSOR_CAPTURE_MODE: browser|context|page
  // GLIMPSOR_QUEUE_LIMIT: with N > 0 a request that finds N jobs waiting is refused at once; 0
  // waits for room in the job queue. Negative gives 0.
  AtLeast<std::int64_t, 0> queue_limit = 0;
  // GLIMPSOR_CLIENT_QUEUE_LIMIT: with N > 0 a request whose client already has N jobs waiting is
  // refused at once (429); 0 sets no limit. Negative gives 0.
  AtLeast<std::int64_t, 0> client_queue_limit = 0;
  // GLIMPSOR_CLIENT_HEADER: the request header that names the client when no token does (set by a
  // trusted proxy, e.g. X-Forwarded-For: its first address counts); empty: the peer's address.
  std::string client_header;
  // GLIMPSOR_CHROMIUM_PATH: the browser; when the variable does not name an existing file, the
  // first of kChromiumSearch that exists.
  std::string chromium_path = "/usr/bin/chromium";
  // The directories a browser named without "/" is looked for in: PATH as the process started.
  std::string search_path = "/usr/local/bin:/usr/bin:/bin";
  std::int64_t chromium_width = 1260;  // GLIMPSOR_CHROMIUM_WIDTH, no check
  std::int64_t chromium_height = 920;  // GLIMPSOR_CHROMIUM_HEIGHT, no check
  // GLIMPSOR_CHROMIUM_TIMEOUT
  std::chrono::nanoseconds chromium_timeout = std::chrono::seconds(30);
  // GLIMPSOR_CHROMIUM_RECYCLE: jobs after which a warm worker browser is replaced (0: never;
  // negative gives the default).
  AtLeast<std::int64_t, 0> chromium_recycle = 200;
  // GLIMPSOR_CHROMIUM_STANDBY: fresh browsers the browser mode keeps launched ahead of its jobs
  // (0: none, each job waits for its own launch; negative gives the default; more than
  // GLIMPSOR_WORKERS gives the worker count). The other modes launch none.
  std::uint64_t chromium_standby = 1;
  // GLIMPSOR_CHROMIUM_SHARE: how many context-mode workers share one browser (1: a browser per
  // worker, the most throughput; more: less memory). Not positive gives the default.
  AtLeast<std::int64_t, 1> chromium_share = 2;
  // CSS pixels at which a screenshot clip is cut; not positive gives the default.
  AtLeast<std::int64_t, 1> max_capture_height = 65000;  // GLIMPSOR_MAX_CAPTURE_HEIGHT
  AtLeast<std::int64_t, 1> max_capture_width = 16384;   // GLIMPSOR_MAX_CAPTURE_WIDTH

  // Shared captures and the image cache (src/server/flights.hpp, src/server/image_cache.hpp).
  // GLIMPSOR_SHARE_CAPTURES: identical requests in flight share one capture; false gives each its
  // own (for comparison).
  bool share_captures = true;
  // GLIMPSOR_CACHE_TTL: how long a finished capture is kept and answered from; 0 keeps none
  // (negative gives 0).
  std::chrono::nanoseconds cache_ttl{0};
  // GLIMPSOR_CACHE_SIZE: MiB the kept images take at most; not positive gives the default.
  AtLeast<std::int64_t, 1> cache_size = 256;

  // Which addresses a capture may reach.
  TargetPolicy target_policy = TargetPolicy::Open;  // GLIMPSOR_TARGET_POLICY: open|public
  // GLIMPSOR_TARGET_HOSTS: host names a page's own host must be one of when set; a leading "."
  // allows sub-domains. Split like the service domains.
  std::vector<std::string> target_hosts;

  // The log.
  std::string log_path = "/var/log/quorvant/glimpsor.log";  // GLIMPSOR_LOG_PATH ("-": stderr)
  std::string log_level = "INFO";                           // GLIMPSOR_LOG_LEVEL
  std::int64_t log_size = 100;  // GLIMPSOR_LOG_SIZE, megabytes (clamped by the log file)
  std::int64_t log_count = 5;   // GLIMPSOR_LOG_COUNT (clamped by the log file)
  AtLeast<std::int64_t, 0> log_workers = 8;  // GLIMPSOR_LOG_WORKERS; negative gives the default

  // The broker and the span recorder.
  std::string rill_host = "localhost";        // GLIMPSOR_RILL_HOST
  AtLeast<std::int64_t, 0> rill_port = 8765;  // GLIMPSOR_RILL_PORT; negative gives 0
  std::string rill_sender = "glimpsor//mem:drop,private,backlog=4096";  // GLIMPSOR_RILL_SENDER
  std::string rill_pass;                                                // GLIMPSOR_RILL_PASS
  AtLeast<std::int64_t, 0> trace_workers = 8;  // GLIMPSOR_TRACE_WORKERS; negative gives 0

  // The metrics registry.
  bool stats_debug = false;  // GLIMPSOR_STATS_DEBUG
  // GLIMPSOR_STATS_INTERVAL: kept as text for the registry, but only when it is a duration.
  std::string stats_interval = "0";
  std::string stats_submission_url = "none";  // GLIMPSOR_STATS_SUBMISSION_URL

  // GLIMPSOR_CACHE_SCOPE: client|shared, whose requests the image cache and the shared captures
  // answer; unset (or anything else): client when access tokens are on, else shared.
  CacheScope cache_scope = CacheScope::Auto;
  // GLIMPSOR_SETTLE_LIMIT: how long a capture waits at most for the page to settle (requests
  // done, fonts loaded, finite animations ended) before its picture; not positive gives the
  // default. The capture's own time limit bounds it too.
  std::chrono::nanoseconds settle_limit = std::chrono::seconds(3);
  // GLIMPSOR_MAX_CAPTURE_PIXELS: the most device pixels a picture has; a larger one is cut to fit
  // (its height first) and the answer says so. Not positive gives the default: a page of the
  // default width at scale 1 as tall as GLIMPSOR_MAX_CAPTURE_HEIGHT's default (1260 x 65,000).
  AtLeast<std::int64_t, 1> max_capture_pixels = 81'900'000;
  // Who may ask (src/server/hosts.hpp, src/server/failed_attempts.hpp).
  // GLIMPSOR_SERVER_HOSTS: the host names a request's Host header must give (any port; IPv6
  // literals with or without brackets), split like the service domains; empty: any.
  std::vector<std::string> server_hosts;
  // GLIMPSOR_AUTH_FAILURE_LIMIT: failed access token attempts a client may make in a second before
  // its requests are refused with 429 for the rest of it; not positive gives the default.
  AtLeast<std::int64_t, 1> auth_failure_limit = 10;
  // GLIMPSOR_MAX_PDF_SIZE: MiB a printed document has at most; a larger one fails the capture
  // (400, saying so). Not positive gives the default.
  AtLeast<std::int64_t, 1> max_pdf_size = 100;
  // Signed links (src/server/signing.hpp).
  // GLIMPSOR_SIGNING_KEYS: "id:secret" keys, comma-separated, or "@<path>" of a file with one a
  // line; empty: no link is signed. Read by the server, never logged.
  std::string signing_keys;
  // GLIMPSOR_SIGNING_MAX_AGE: how far ahead a signed link's expiry may be; not positive gives the
  // default.
  std::chrono::nanoseconds signing_max_age = std::chrono::hours(24 * 7);
  // GLIMPSOR_BLOCKER_DIR: the directory the npm packages of the blocking options are installed in
  // (its node_modules: the consent manager rules of block_cookie_banners, the filter engine of
  // block_ads), read when a capture first asks for them.
  std::string blocker_dir = "/usr/share/glimpsor/blocker";
  // GLIMPSOR_MAX_REQUEST_BODY: the largest body of a JSON capture request (POST /), in bytes; a
  // longer one is refused with 413. Not positive gives the default (5 MiB). Other routes take 64
  // KiB.
  AtLeast<std::int64_t, 1> max_request_body = 5 * 1024 * 1024;
  // GLIMPSOR_AD_LISTS: the filter list files block_ads blocks ads and trackers by (comma
  // separated, in the lists' own text format), read when a capture first asks for them; the
  // default is Debian's webext-ublock-origin-chromium copies of EasyList and EasyPrivacy.
  std::vector<std::string> ad_lists = {
      "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easylist.txt",
      "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/easyprivacy.txt"};

  bool operator==(const Settings&) const = default;
};

// The settings the environment gives now. Called once, at start-up, before any thread starts.
Settings Load();

// One variable Load reads. `read` reads the variable's text (empty when unset) into its field of
// `s`, keeping the field's current value where the text gives none; `text` writes the field back
// as the variable's text, in the form the settings are documented in ("3s", "52000000", "true",
// "a,b"; empty for an empty value), so that text(Settings{}) is the variable's default.
struct Variable {
  const char* name;
  void (*read)(std::string_view value, Settings& s);
  std::string (*text)(const Settings& s);
};

// Every variable Load reads, in the order it reads them (a later one may depend on an earlier
// one's value: GLIMPSOR_CHROMIUM_STANDBY on GLIMPSOR_WORKERS).
std::span<const Variable> Variables();

// The browsers looked for, in order, when GLIMPSOR_CHROMIUM_PATH does not name an existing file.
inline constexpr const char* kChromiumSearch[] = {
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/google-chrome",
};

}  // namespace glimpsor::config
