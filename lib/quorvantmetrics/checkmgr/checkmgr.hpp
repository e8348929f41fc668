// Check manager: tells a metrics registry where and how to submit its documents.
//
// A registry owns one CheckManager. The manager is always given its submission URL (it never talks
// to the monitoring platform's REST API) and answers three questions:
//   - where a document goes and how (GetSubmissionURL -> Trap: URL, TLS settings, Unix socket),
//   - whether submission can start (IsReady),
//   - which metrics may be sent (IsMetricActive / ActivateMetric: every metric is active).
//
// The URL is used as given, except that
//   - http+unix://<socket file>/write/<id> addresses the local metrics agent over a Unix socket:
//   the
//     request goes to PUT /write/<id> through <socket file>, with the host "quorvant-agent";
//   - an https URL whose host is not the platform's public API host is verified only against the
//     platform's certificate authority (see PlatformConfig for where that CA comes from).
//
// The HTTP call itself belongs to the registry; lib/quorvantmetrics/checkmgr/curl_transport.hpp
// applies a Trap to a libcurl handle.
#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvantmetrics::checkmgr {

// A failure's text; nullopt means success. Wrapped failures read "<message>: <cause>".
using Error = std::optional<std::string>;

// "<message>: <cause>".
std::string Wrap(std::string_view message, std::string_view cause);

// A submission URL as it may be logged: scheme, host and port only ("https://trap.example:443"),
// since its path and query may carry an access token. Text that does not parse as a URL with a
// host is shown as "<unparsable url>".
std::string URLForLog(std::string_view url);

// Longest response body text a log line or failure text carries; longer ones are cut with a
// marker.
inline constexpr std::size_t kLoggedBodyLimit = 4096;
std::string BodyForLog(std::string_view body);

// Boolean text as the registry reads it: "1", "t", "T", "TRUE", "true", "True" are true; "0", "f",
// "F", "FALSE", "false", "False" are false; anything else fails with `invalid boolean "<text>"`.
std::pair<bool, Error> ParseBool(std::string_view text);
// Duration text ("10s", "1m30s", "500ms", a lone "0"); fails with `invalid duration "<text>"`.
std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text);

// Log sink shared by the check manager and the registry. Implementations write one entry per call
// and must be safe to call from several threads.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one already formatted message (it may end with a newline, as printf-style ones often
  // do).
  virtual void Print(std::string_view message) = 0;
  // printf-style convenience: formats and hands the text to Print.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to standard error, each entry prefixed with the local date and time
// ("2006/01/02 15:04:05 ") and ended with a newline when it has none.
std::shared_ptr<Logger> NewStderrLogger();
// Drops everything.
std::shared_ptr<Logger> NewDiscardLogger();
// The sink used when none is configured: standard error when `debug` is set, else the discard sink.
std::shared_ptr<Logger> DefaultLogger(bool debug);

// TLS settings of an https submission.
struct TLSConfig {
  // PEM certificates that are the only trusted roots; nullopt means the system's trusted roots.
  std::optional<std::string> RootCAs;
  // The name the server's certificate must carry (also sent as SNI); empty means the URL's host.
  std::string ServerName;
};

// Where the platform's certificate authority and public API host come from. Each value is looked up
// in this order, the first one present wins:
//  1. the field below (tests and embedding programs set it per manager);
//  2. the environment, read when the manager is created: QUORVANT_PLATFORM_CA_FILE names a PEM
//     file (read on first use), QUORVANT_API_HOST the host name;
//  3. the build-time defaults, CMake cache variables QUORVANT_PLATFORM_CA_FILE (a PEM file
//     compiled into the library; empty by default: no CA) and QUORVANT_API_HOST (default
//     "api.quorvant.com").
// Without any CA, an https submission to a host other than the API host fails in GetSubmissionURL
// rather than trusting some other authority.
struct PlatformConfig {
  std::optional<std::string> CAPEM;    // PEM text of the platform CA
  std::optional<std::string> APIHost;  // host name, without port
};

// The build-time defaults (step 3 above).
std::string_view BuiltinPlatformCAPEM();
std::string_view BuiltinAPIHost();

// REST API settings. No REST API client is part of this library: the token is only looked at to
// decide whether a submission URL is required.
struct APIConfig {
  std::string URL;
  std::string TokenKey;
  std::string TokenApp;
  std::string AccountID;
  std::string CACert;  // PEM
  std::optional<TLSConfig> TLS;
  std::shared_ptr<Logger> Log;
  bool Debug = false;
};

struct MetricFilter {
  std::string Type;
  std::string Filter;
  std::string Comment;
};

// Check settings; every field is text and parsed by New (defaults in New's comment).
struct CheckConfig {
  std::string SubmissionURL;
  std::string ID;
  std::string InstanceID;
  std::string TargetHost;
  std::string DisplayName;
  std::string SearchTag;
  std::string Secret;
  std::string Tags;
  std::string MaxURLAge;
  std::string ForceMetricActivation;
  std::vector<MetricFilter> MetricFilters;
  std::string Type;
  std::map<std::string, std::string> CustomConfigFields;
};

struct BrokerConfig {
  std::string ID;
  std::string SelectTag;
  std::string MaxResponseTime;
  std::optional<TLSConfig> TLS;  // when given, used as it is for an https trap
};

struct Config {
  std::shared_ptr<Logger> Log;  // absent: DefaultLogger(Debug)
  bool Debug = false;
  APIConfig API;
  CheckConfig Check;
  BrokerConfig Broker;
  PlatformConfig Platform;
};

// How to reach the local agent's Unix socket. The request's host is `Host`; connecting may take
// `ConnectTimeout`, then writing the request `WriteTimeout`, then reading the response
// `ReadTimeout`.
struct SocketTransport {
  std::string SocketPath;
  std::string Host = "quorvant-agent";
  std::chrono::milliseconds ConnectTimeout{100};
  std::chrono::milliseconds WriteTimeout{1000};
  std::chrono::milliseconds ReadTimeout{1000};
};

// What the registry needs for one submission.
struct Trap {
  boost::urls::url URL;  // for a socket trap: http+unix://quorvant-agent/write/<id>
  // For https: the trap's own TLS settings; absent means the system's roots and the URL's host.
  std::optional<TLSConfig> TLS;
  bool IsSocket = false;
  std::optional<SocketTransport> SockTransport;  // set when IsSocket
};

// A metric the registry newly activated on the check (never produced here: every metric is
// already active).
struct CheckBundleMetric {
  std::string Name;
  std::string Type;    // "numeric", "histogram", "text"
  std::string Status;  // "active"
};

class CheckManager;

// Creates a check manager. Fails with
//   "invalid Check Manager configuration (nil)" when cfg is null,
//   "invalid check manager configuration (no API token AND no submission url)",
//   "converting check id: <cause>", "parsing force metric activation: <cause>",
//   "parsing max url age: <cause>", "parsing broker id: <cause>",
//   "parsing broker max response time: <cause>".
// Defaults for empty texts: ID "0"; InstanceID "<host>:<program>" (host "unknown" when it cannot be
// had; program = the part of the program's path after the last "/"); TargetHost and DisplayName the
// instance id; SearchTag "service:<program>"; MaxURLAge "60s"; ForceMetricActivation "false";
// Type "httptrap"; broker ID "0"; broker MaxResponseTime "500ms". Tag lists are comma-separated
// with blanks removed. Booleans and durations are read as the registry reads them.
std::pair<std::unique_ptr<CheckManager>, Error> New(const Config* cfg);

class CheckManager {
 public:
  CheckManager(const CheckManager&) = delete;
  CheckManager& operator=(const CheckManager&) = delete;

  // Sets the trap URL to the submission URL (once) and marks the manager ready.
  void Initialize();
  // Whether Initialize has run.
  bool IsReady() const;
  // The trap for one submission. Fails with "get submission url - submission url unavailable",
  // "get submission url: <URL parse error>", "get submission url - invalid socket url (<url>)", or,
  // for an https trap that needs the platform CA when none can be had,
  // "get submission url - platform CA unavailable: <cause>".
  // Called from one thread at a time (the registry's flush).
  std::pair<Trap, Error> GetSubmissionURL();

  // Every metric is active; none is activated; tags are not changed; the check is not updated.
  bool IsMetricActive(std::string_view name) const;
  bool ActivateMetric(std::string_view name);
  bool AddMetricTags(std::string_view name, const std::vector<std::string>& tags, bool append);
  void UpdateCheck(const std::vector<CheckBundleMetric>& new_metrics);

  std::shared_ptr<Logger> Log() const { return log_; }
  bool Debug() const { return debug_; }

  // What New derived from the configuration (for callers that show it, and for tests).
  const std::string& CheckType() const { return check_type_; }
  std::uint64_t CheckID() const { return check_id_; }
  const std::string& CheckInstanceID() const { return check_instance_id_; }
  const std::string& CheckTarget() const { return check_target_; }
  const std::string& CheckDisplayName() const { return check_display_name_; }
  const std::vector<std::string>& CheckSearchTag() const { return check_search_tag_; }
  const std::vector<std::string>& CheckTags() const { return check_tags_; }
  const std::string& CheckSubmissionURL() const { return check_submission_url_; }
  bool ForceMetricActivation() const { return force_metric_activation_; }
  std::chrono::nanoseconds TrapMaxURLAge() const { return trap_max_url_age_; }
  std::uint64_t BrokerID() const { return broker_id_; }
  const std::vector<std::string>& BrokerSelectTag() const { return broker_select_tag_; }
  std::chrono::nanoseconds BrokerMaxResponseTime() const { return broker_max_response_time_; }
  // The resolved platform API host.
  const std::string& PlatformAPIHost() const { return api_host_; }

 private:
  friend std::pair<std::unique_ptr<CheckManager>, Error> New(const Config* cfg);
  CheckManager() = default;

  // Loads the platform CA on first use; nullopt on success.
  Error LoadCertPool();

  bool enabled_ = false;  // no REST API client: never enabled
  std::shared_ptr<Logger> log_;
  bool debug_ = false;

  bool initialized_ = false;
  mutable std::shared_mutex initialized_mu_;

  std::string check_type_;
  std::uint64_t check_id_ = 0;
  std::string check_instance_id_;
  std::string check_target_;
  std::vector<std::string> check_search_tag_;
  std::string check_secret_;
  std::vector<std::string> check_tags_;
  std::vector<MetricFilter> check_metric_filters_;
  std::map<std::string, std::string> custom_config_fields_;
  std::string check_submission_url_;
  std::string check_display_name_;
  bool force_metric_activation_ = false;

  std::map<std::string, std::vector<std::string>, std::less<>> metric_tags_;
  std::mutex mt_mu_;

  std::uint64_t broker_id_ = 0;
  std::vector<std::string> broker_select_tag_;
  std::chrono::nanoseconds broker_max_response_time_{0};
  std::optional<TLSConfig> broker_tls_;

  std::map<std::string, bool, std::less<>> available_metrics_;
  std::mutex available_metrics_mu_;

  std::string trap_url_;
  std::string trap_cn_;
  std::chrono::system_clock::time_point trap_last_update_{};
  std::chrono::nanoseconds trap_max_url_age_{0};
  mutable std::mutex trap_mu_;

  // Platform CA: the PEM text once loaded (cert_pool_), else where to get it from.
  std::optional<std::string> cert_pool_;
  std::optional<std::string> ca_pem_;  // from the configuration or the build
  std::string ca_file_;                // from the environment
  std::string api_host_;
  // The socket URL pattern is compiled once per process (checkmgr.cpp).
};

}  // namespace quorvantmetrics::checkmgr
