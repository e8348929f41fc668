/*
 * Turns a text configuration into a check manager and, for each submission, the manager's URL into
 * a Trap that says how to send it. New parses the settings up front and stops at the first bad
 * one. Initialize then installs the submission URL and raises the ready flag; until it has run,
 * GetSubmissionURL fails. For https URLs that need the platform CA, GetSubmissionURL loads it
 * through LoadCertPool and keeps the text. trap_mu_ guards the URL and initialized_mu_ the flag,
 * while the kept CA has no lock and relies on calls coming from one thread at a time.
 */
#include "lib/quorvantmetrics/checkmgr/checkmgr.hpp"

#include <errno.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/core/duration.hpp"
#include "lib/core/host.hpp"
#include "lib/core/text.hpp"

namespace quorvantmetrics::checkmgr {

namespace {

constexpr std::string_view kSocketHost = "quorvant-agent";
constexpr std::string_view kPEMCertBegin = "-----BEGIN CERTIFICATE-----";

class StderrLogger final : public Logger {
 public:
  void Print(std::string_view message) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // The whole entry is built first, so the lock covers just the write, and entries from threads
    // sharing this logger do not mix.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

class DiscardLogger final : public Logger {
 public:
  void Print(std::string_view) override {}
};

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

// A non-negative decimal integer that fits 64 bits.
std::pair<std::uint64_t, Error> ParseID(std::string_view text) {
  if (text.empty()) return {0, "parsing " + Quote(text) + ": invalid syntax"};
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {0, "parsing " + Quote(text) + ": invalid syntax"};
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a last digit of 5
    // passes and gives 2^64-1; a 6 lowers the limit to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return {0, "parsing " + Quote(text) + ": value out of range"};
    v = v * 10 + d;
  }
  return {v, std::nullopt};
}

// Comma-separated tags with every blank removed; empty tags are dropped.
std::vector<std::string> SplitTags(std::string_view text) {
  // Blanks inside a tag go too: "a:b, ,c d" gives "a:b" and "cd".
  std::vector<std::string> tags;
  std::string cur;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == ',') {
      if (!cur.empty()) tags.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) tags.push_back(std::move(cur));
  return tags;
}

std::string ProgramName() {
  std::string_view path = program_invocation_name ? program_invocation_name : "";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// http+unix://<socket file>/write/<id>: two groups, the socket file and the id, both greedy and
// anchored at both ends. Matching against a const regex is safe from several threads.
const std::regex& SocketURLPattern() {
  static const std::regex rx(R"(^http\+unix://(.+)/write/(.+)$)", std::regex::ECMAScript);
  return rx;
}

// An unset variable and an empty one look the same to callers, so New skips both and goes on to
// the next source.
std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string Wrap(std::string_view message, std::string_view cause) {
  std::string out(message);
  out.append(": ");
  out.append(cause);
  return out;
}

std::pair<bool, Error> ParseBool(std::string_view text) {
  if (auto v = core::ParseBool(text)) return {*v, std::nullopt};
  return {false, "invalid boolean " + Quote(text)};
}

std::pair<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  if (auto d = core::ParseDuration(text)) return {*d, std::nullopt};
  return {std::chrono::nanoseconds{0}, "invalid duration " + Quote(text)};
}

std::string URLForLog(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme()) return "<unparsable url>";
  std::string out(parsed->scheme());
  out += "://";
  out += parsed->encoded_host();
  if (parsed->has_port()) {
    out += ":";
    out += parsed->port();
  }
  return out;
}

std::string BodyForLog(std::string_view body) {
  return core::Clip(body, kLoggedBodyLimit);
}

// Formats twice: the first pass measures, the second fills the text. Reading a va_list uses it up,
// so measuring works on a copy. A formatting error or an empty result reaches Print as empty text.
void Logger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  Print(text);
}

std::shared_ptr<Logger> NewStderrLogger() {
  return std::make_shared<StderrLogger>();
}
std::shared_ptr<Logger> NewDiscardLogger() {
  return std::make_shared<DiscardLogger>();
}
std::shared_ptr<Logger> DefaultLogger(bool debug) {
  return debug ? NewStderrLogger() : NewDiscardLogger();
}

std::pair<std::unique_ptr<CheckManager>, Error> New(const Config* cfg) {
  if (cfg == nullptr) return {nullptr, "invalid Check Manager configuration (nil)"};

  // The constructor is private and New is a friend, so make_unique could not call it.
  std::unique_ptr<CheckManager> cm(new CheckManager());
  cm->enabled_ = false;
  cm->debug_ = cfg->Debug;
  cm->log_ = cfg->Log ? cfg->Log : DefaultLogger(cfg->Debug);

  cm->check_submission_url_ = cfg->Check.SubmissionURL;
  // A token alone is accepted, but no URL is fetched with it: GetSubmissionURL then reports the
  // URL as unavailable.
  if (cfg->API.TokenKey.empty() && cm->check_submission_url_.empty()) {
    return {nullptr, "invalid check manager configuration (no API token AND no submission url)"};
  }

  cm->check_type_ = cfg->Check.Type.empty() ? "httptrap" : cfg->Check.Type;

  {
    auto [id, err] = ParseID(cfg->Check.ID.empty() ? "0" : cfg->Check.ID);
    if (err) return {nullptr, Wrap("converting check id", *err)};
    cm->check_id_ = id;
  }
  {
    auto [force, err] = ParseBool(
        cfg->Check.ForceMetricActivation.empty() ? "false" : cfg->Check.ForceMetricActivation);
    if (err) return {nullptr, Wrap("parsing force metric activation", *err)};
    cm->force_metric_activation_ = force;
  }

  const std::string program = ProgramName();
  cm->check_instance_id_ = cfg->Check.InstanceID;
  // Settled before the target and display name, which fall back to it. Host web1 running
  // /usr/bin/api gives web1:api.
  if (cm->check_instance_id_.empty()) {
    std::string host = core::HostName();
    if (host.empty()) host = "unknown";
    cm->check_instance_id_ = host + ":" + program;
  }
  cm->check_target_ =
      cfg->Check.TargetHost.empty() ? cm->check_instance_id_ : cfg->Check.TargetHost;
  cm->check_display_name_ =
      cfg->Check.DisplayName.empty() ? cm->check_instance_id_ : cfg->Check.DisplayName;
  cm->check_search_tag_ = cfg->Check.SearchTag.empty()
                              ? std::vector<std::string>{"service:" + program}
                              : SplitTags(cfg->Check.SearchTag);
  cm->check_secret_ = cfg->Check.Secret;
  cm->check_tags_ = SplitTags(cfg->Check.Tags);
  cm->check_metric_filters_ = cfg->Check.MetricFilters;
  cm->custom_config_fields_ = cfg->Check.CustomConfigFields;

  {
    auto [age, err] = ParseDuration(cfg->Check.MaxURLAge.empty() ? "60s" : cfg->Check.MaxURLAge);
    if (err) return {nullptr, Wrap("parsing max url age", *err)};
    cm->trap_max_url_age_ = age;
  }
  {
    auto [id, err] = ParseID(cfg->Broker.ID.empty() ? "0" : cfg->Broker.ID);
    if (err) return {nullptr, Wrap("parsing broker id", *err)};
    cm->broker_id_ = id;
  }
  cm->broker_select_tag_ = SplitTags(cfg->Broker.SelectTag);
  {
    auto [d, err] =
        ParseDuration(cfg->Broker.MaxResponseTime.empty() ? "500ms" : cfg->Broker.MaxResponseTime);
    if (err) return {nullptr, Wrap("parsing broker max response time", *err)};
    cm->broker_max_response_time_ = d;
  }
  cm->broker_tls_ = cfg->Broker.TLS;

  // Platform CA and API host: configuration, then environment, then the build.
  if (cfg->Platform.CAPEM) {
    cm->ca_pem_ = *cfg->Platform.CAPEM;
  } else if (std::string file = GetEnv("QUORVANT_PLATFORM_CA_FILE"); !file.empty()) {
    // Only the name is kept, so an unreadable file shows up at the first submission that needs the
    // CA, not here.
    cm->ca_file_ = file;
  } else if (!BuiltinPlatformCAPEM().empty()) {
    cm->ca_pem_ = std::string(BuiltinPlatformCAPEM());
  }
  if (cfg->Platform.APIHost) {
    cm->api_host_ = *cfg->Platform.APIHost;
  } else if (std::string host = GetEnv("QUORVANT_API_HOST"); !host.empty()) {
    cm->api_host_ = host;
  } else {
    cm->api_host_ = std::string(BuiltinAPIHost());
  }

  if (cm->debug_) {
    cm->log_->Printf("[DEBUG] check manager: submission url %s, platform API host %s\n",
                     URLForLog(cm->check_submission_url_).c_str(), cm->api_host_.c_str());
  }
  return {std::move(cm), std::nullopt};
}

void CheckManager::Initialize() {
  {
    // The URL goes in before the ready flag is raised, so a thread that sees IsReady return true
    // finds it installed. This lock is released before the next is taken, so the two are never
    // held together.
    std::lock_guard lock(trap_mu_);
    if (trap_url_.empty()) {
      trap_url_ = check_submission_url_;
      trap_last_update_ = std::chrono::system_clock::now();
    }
  }
  std::unique_lock lock(initialized_mu_);
  initialized_ = true;
}

bool CheckManager::IsReady() const {
  std::shared_lock lock(initialized_mu_);
  return initialized_;
}

// Success is remembered, failure is not: a missing file is tried again at the next submission that
// needs it.
Error CheckManager::LoadCertPool() {
  if (cert_pool_) return std::nullopt;
  std::string pem;
  if (ca_pem_) {
    pem = *ca_pem_;
  } else if (!ca_file_.empty()) {
    std::ifstream in(ca_file_, std::ios::binary);
    if (!in) {
      return "reading " + ca_file_ + ": " + std::strerror(errno);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    pem = ss.str();
  } else {
    return std::string("no platform CA configured");
  }
  // This looks for the PEM marker only; the certificates are not decoded here.
  if (pem.find(kPEMCertBegin) == std::string::npos) {
    return std::string("no PEM certificate in the platform CA");
  }
  cert_pool_ = std::move(pem);
  return std::nullopt;
}

std::pair<Trap, Error> CheckManager::GetSubmissionURL() {
  std::string trap_url;
  {
    std::lock_guard lock(trap_mu_);
    trap_url = trap_url_;
  }
  if (trap_url.empty()) return {Trap{}, "get submission url - submission url unavailable"};

  auto parsed = boost::urls::parse_uri_reference(trap_url);
  if (!parsed) return {Trap{}, Wrap("get submission url", parsed.error().message())};

  Trap trap;
  trap.URL = *parsed;
  const std::string scheme = core::Lower(trap.URL.scheme());
  // Lower case makes HTTPS and https take the same branch below. set_scheme rejects empty text, so
  // a reference without a scheme skips it.
  if (trap.URL.has_scheme()) trap.URL.set_scheme(scheme);

  if (scheme == "http+unix") {
    std::smatch m;
    if (!std::regex_match(trap_url, m, SocketURLPattern()) || m[1].length() == 0 ||
        m[2].length() == 0) {
      return {Trap{}, "get submission url - invalid socket url (" + URLForLog(trap_url) + ")"};
    }
    const std::string sockfile = m[1].str();
    const std::string id = m[2].str();
    // parse_uri_reference gives a view: keep the text alive until it is copied into the trap.
    const std::string sock_text = "http+unix://" + std::string(kSocketHost) + "/write/" + id;
    auto sock_url = boost::urls::parse_uri_reference(sock_text);
    if (!sock_url) return {Trap{}, Wrap("get submission url", sock_url.error().message())};
    trap.URL = *sock_url;
    SocketTransport transport;
    transport.SocketPath = sockfile;
    transport.Host = std::string(kSocketHost);
    trap.SockTransport = std::move(transport);
    trap.IsSocket = true;
    return {std::move(trap), std::nullopt};
  }

  if (scheme == "https") {
    // Configured broker TLS is used whole, ahead of the host check. Otherwise a host other than
    // the API host, compared without case or port, gets the platform CA as its only trusted roots;
    // the API host gets no TLS settings, which means the system's roots.
    if (broker_tls_) {
      trap.TLS = broker_tls_;
    } else if (core::Lower(trap.URL.host_address()) != core::Lower(api_host_)) {
      if (auto err = LoadCertPool()) {
        return {Trap{}, Wrap("get submission url - platform CA unavailable", *err)};
      }
      TLSConfig tls;
      tls.RootCAs = cert_pool_;
      if (!trap_cn_.empty()) tls.ServerName = trap_cn_;
      trap.TLS = std::move(tls);
    }
  }
  return {std::move(trap), std::nullopt};
}

bool CheckManager::IsMetricActive(std::string_view) const {
  return true;
}

// The name is ignored: with every metric reported active, there is nothing left to turn on, so the
// answer is false.
bool CheckManager::ActivateMetric(std::string_view) {
  return false;
}

bool CheckManager::AddMetricTags(std::string_view, const std::vector<std::string>&, bool) {
  return false;
}

void CheckManager::UpdateCheck(const std::vector<CheckBundleMetric>&) {}

}  // namespace quorvantmetrics::checkmgr
