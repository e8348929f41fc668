/*
 * Fills a Settings value from the environment by walking one table, kVariables. A row ties a
 * variable's name to two plain functions, one that reads text into a field and one that writes the
 * field back as text; both are templates instantiated on the field's member pointer. Load starts
 * from the defaults and runs the readers in table order, and a reader that gets no usable text
 * leaves its field alone. That order matters where a reader looks at a field set by an earlier
 * row. Variables hands out the same table, so reading and writing cannot list different variables.
 */
#include "src/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "lib/core/duration.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::config {
namespace {

// The variable's value; empty when unset.
std::string Env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null. Unset
  // and set-to-empty look the same to the readers from here on.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// What a number or a duration Load reads may be: a value outside the range keeps the field's
// current value (its default), except for ZeroFloor, which takes 0 for a negative value.
enum class Range {
  Any,
  Positive,     // > 0
  NotNegative,  // >= 0
  ZeroFloor,    // >= 0, a negative value taken as 0
};

// An empty result tells the reader to keep the field as it is. For -5, Positive and NotNegative
// give nothing and ZeroFloor gives 0; for 0, only Positive gives nothing. T{} is zero for integers
// and for durations, so both kinds of reader share this.
template <class T>
std::optional<T> InRange(T v, Range range) {
  const T zero{};
  switch (range) {
    case Range::Any:
      return v;
    case Range::Positive:
      return v > zero ? std::optional<T>(v) : std::nullopt;
    case Range::NotNegative:
      return v >= zero ? std::optional<T>(v) : std::nullopt;
    case Range::ZeroFloor:
      return v >= zero ? v : zero;
  }
  return std::nullopt;
}

// The readers of each kind of field, over the field's current value, and the writers of its text.

template <auto F>
void ReadText(std::string_view v, Settings& s) {
  // Empty text keeps the default, so a text setting with a non-empty default cannot be blanked
  // from the environment.
  if (!v.empty()) s.*F = std::string(v);
}

template <auto F, Range R>
void ReadInt(std::string_view v, Settings& s) {
  using T = std::remove_reference_t<decltype(s.*F)>;
  const std::optional<std::int64_t> n = ParseInt(v);
  if (!n) return;
  // The range is checked on the signed number, before the cast to the field's type. With
  // NotNegative, "-1" for the unsigned `workers` is rejected here instead of wrapping to a huge
  // count.
  if (auto in = InRange(*n, R)) s.*F = static_cast<T>(*in);
}

template <auto F, Range R>
void ReadDuration(std::string_view v, Settings& s) {
  const std::optional<std::chrono::nanoseconds> d = core::ParseDuration(v);
  if (!d) return;
  if (auto in = InRange(*d, R)) s.*F = *in;
}

// Text that is not a boolean keeps the current value, unlike ParseBool below, which turns it into
// false.
template <auto F>
void ReadBool(std::string_view v, Settings& s) {
  s.*F = core::ParseBool(v).value_or(s.*F);
}

// A comma-separated list: blanks around pieces trimmed, empty pieces dropped.
template <auto F>
void ReadList(std::string_view v, Settings& s) {
  if (v.empty()) return;
  std::vector<std::string> out;
  std::string_view rest = v;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma, substr takes all that is left, so the last piece is handled before the loop
    // ends. "a, ,b" gives "a" and "b".
    std::string_view piece = core::TrimBlanks(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Any non-empty text replaces the whole list, even when no piece survives: "," clears a list
  // that has defaults.
  s.*F = std::move(out);
}

// The spelling of each value of an enumeration; any other text keeps the current value.
template <class E>
struct Spelling {
  const char* text;
  E value;
};
constexpr Spelling<CaptureMode> kCaptureModes[] = {
    {"browser", CaptureMode::Browser},
    {"context", CaptureMode::Context},
    {"page", CaptureMode::Page},
};
constexpr Spelling<TargetPolicy> kTargetPolicies[] = {
    {"open", TargetPolicy::Open},
    {"public", TargetPolicy::Public},
};
constexpr Spelling<CacheScope> kCacheScopes[] = {
    {"", CacheScope::Auto},
    {"client", CacheScope::Client},
    {"shared", CacheScope::Shared},
};

// The match is exact, letter case included, so "Browser" leaves the capture mode unchanged.
// Spellings is a reference template argument, so the table must be an object with static storage,
// as the arrays above are.
template <auto F, const auto& Spellings>
void ReadChoice(std::string_view v, Settings& s) {
  for (const auto& [text, value] : Spellings) {
    if (v == text) s.*F = value;
  }
}

template <auto F, const auto& Spellings>
std::string ChoiceText(const Settings& s) {
  for (const auto& [text, value] : Spellings) {
    if (s.*F == value) return text;
  }
  return "";
}

std::string TextOf(const std::string& v) {
  return v;
}
std::string TextOf(std::int64_t v) {
  return std::to_string(v);
}
std::string TextOf(std::uint64_t v) {
  return std::to_string(v);
}
// T and Min are deduced from the field's type, and the unwrapped number goes to the plain integer
// overload.
template <class T, T Min>
std::string TextOf(AtLeast<T, Min> v) {
  return TextOf(static_cast<T>(v));
}
std::string TextOf(bool v) {
  return v ? "true" : "false";
}
// Whole seconds as "60s" (not "1m0s"), zero as "0", anything else as core::FormatDuration does.
std::string TextOf(std::chrono::nanoseconds v) {
  // Zero must be handled first: it also passes the whole-seconds test below and would come out as
  // "0s".
  if (v == std::chrono::nanoseconds::zero()) return "0";
  // The remainder keeps nanosecond precision, so 90 s gives "90s", while 1.5 s leaves 500 ms and
  // goes to FormatDuration.
  if (v % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(v).count()) + "s";
  }
  return core::FormatDuration(v);
}
// ReadList turns this text back into the same pieces, since a piece it stored holds no comma, is
// trimmed and is not empty.
std::string TextOf(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& piece : v) {
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

// The TextOf overload is picked by the field's type. One for a built-in or standard library type
// has to be declared above this template, because name lookup at instantiation would not find it
// further down.
template <auto F>
std::string FieldText(const Settings& s) {
  return TextOf(s.*F);
}

// stat follows links and accepts any kind of file, directories included. A dangling link or a path
// that may not be searched counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The browser the variable names when that file exists, else the first of kChromiumSearch that
// exists, else the current value.
void ReadChromiumPath(std::string_view v, Settings& s) {
  if (!v.empty() && Exists(std::string(v))) {
    s.chromium_path = std::string(v);
    return;
  }
  // This search also runs when the variable is unset, so the default path is replaced when only a
  // later candidate is installed.
  for (const char* p : kChromiumSearch) {
    if (Exists(p)) {
      s.chromium_path = p;
      return;
    }
  }
}

// Not negative, and at most one per worker (so read after GLIMPSOR_WORKERS).
void ReadChromiumStandby(std::string_view v, Settings& s) {
  ReadInt<&Settings::chromium_standby, Range::NotNegative>(v, s);
  // The cap applies even when the variable is unset: with GLIMPSOR_WORKERS=0 the default of 1
  // becomes 0. Read before the workers, it would be measured against their default of 8 instead.
  s.chromium_standby = std::min(s.chromium_standby, s.workers);
}

// Kept as text for the registry, but only when it is a duration: anything else would stop the
// service from starting.
void ReadStatsInterval(std::string_view v, Settings& s) {
  if (!v.empty() && core::ParseDuration(v)) s.stats_interval = std::string(v);
}

// These helpers build table rows at compile time. The field is a template argument, not a captured
// value, so each row can hold ordinary function pointers.
template <auto F>
constexpr Variable Text(const char* name) {
  return {name, ReadText<F>, FieldText<F>};
}
// A row that names no range accepts any 64-bit value that parses, negative ones included.
template <auto F, Range R = Range::Any>
constexpr Variable Int(const char* name) {
  return {name, ReadInt<F, R>, FieldText<F>};
}
template <auto F, Range R = Range::Any>
constexpr Variable Duration(const char* name) {
  return {name, ReadDuration<F, R>, FieldText<F>};
}
template <auto F>
constexpr Variable Bool(const char* name) {
  return {name, ReadBool<F>, FieldText<F>};
}
template <auto F>
constexpr Variable List(const char* name) {
  return {name, ReadList<F>, FieldText<F>};
}
template <auto F, const auto& Spellings>
constexpr Variable Choice(const char* name) {
  return {name, ReadChoice<F, Spellings>, ChoiceText<F, Spellings>};
}

using S = Settings;
using enum Range;

// Rows are read from top to bottom, so GLIMPSOR_CHROMIUM_STANDBY must stay below GLIMPSOR_WORKERS.
// The range given here decides between default and floor: "-5" for GLIMPSOR_CACHE_SIZE is dropped
// by Positive and leaves 256, whereas with Any the AtLeast field would raise it to its minimum, 1.
constexpr Variable kVariables[] = {
    Text<&S::server_address>("GLIMPSOR_SERVER_ADDRESS"),
    Duration<&S::server_timeout>("GLIMPSOR_SERVER_TIMEOUT"),
    Duration<&S::server_header_timeout, Positive>("GLIMPSOR_SERVER_HEADER_TIMEOUT"),
    Duration<&S::server_body_timeout, Positive>("GLIMPSOR_SERVER_BODY_TIMEOUT"),
    Duration<&S::server_write_timeout, Positive>("GLIMPSOR_SERVER_WRITE_TIMEOUT"),
    Duration<&S::server_idle_timeout, Positive>("GLIMPSOR_SERVER_IDLE_TIMEOUT"),
    Int<&S::server_max_connections, Positive>("GLIMPSOR_SERVER_MAX_CONNECTIONS"),
    Duration<&S::shutdown_timeout, Positive>("GLIMPSOR_SHUTDOWN_TIMEOUT"),
    Text<&S::api_tokens>("GLIMPSOR_API_TOKENS"),

    Bool<&S::service_maintenance>("GLIMPSOR_SERVICE_MAINTENANCE"),
    Text<&S::service_version>("GLIMPSOR_SERVICE_VERSION"),
    Text<&S::service_commit_id>("GLIMPSOR_SERVICE_COMMIT_ID"),
    Text<&S::service_build_time>("GLIMPSOR_SERVICE_BUILD_TIME"),
    List<&S::service_domains>("GLIMPSOR_SERVICE_DOMAINS"),

    Int<&S::workers, NotNegative>("GLIMPSOR_WORKERS"),
    Choice<&S::capture_mode, kCaptureModes>("GLIMPSOR_CAPTURE_MODE"),
    Int<&S::queue_limit, ZeroFloor>("GLIMPSOR_QUEUE_LIMIT"),
    Int<&S::client_queue_limit, ZeroFloor>("GLIMPSOR_CLIENT_QUEUE_LIMIT"),
    Text<&S::client_header>("GLIMPSOR_CLIENT_HEADER"),
    {"GLIMPSOR_CHROMIUM_PATH", ReadChromiumPath, FieldText<&S::chromium_path>},
    Int<&S::chromium_width>("GLIMPSOR_CHROMIUM_WIDTH"),
    Int<&S::chromium_height>("GLIMPSOR_CHROMIUM_HEIGHT"),
    Duration<&S::chromium_timeout>("GLIMPSOR_CHROMIUM_TIMEOUT"),
    Int<&S::chromium_recycle, NotNegative>("GLIMPSOR_CHROMIUM_RECYCLE"),
    {"GLIMPSOR_CHROMIUM_STANDBY", ReadChromiumStandby, FieldText<&S::chromium_standby>},
    Int<&S::chromium_share, Positive>("GLIMPSOR_CHROMIUM_SHARE"),
    Int<&S::max_capture_height, Positive>("GLIMPSOR_MAX_CAPTURE_HEIGHT"),
    Int<&S::max_capture_width, Positive>("GLIMPSOR_MAX_CAPTURE_WIDTH"),

    Bool<&S::share_captures>("GLIMPSOR_SHARE_CAPTURES"),
    Duration<&S::cache_ttl, ZeroFloor>("GLIMPSOR_CACHE_TTL"),
    Int<&S::cache_size, Positive>("GLIMPSOR_CACHE_SIZE"),

    Choice<&S::target_policy, kTargetPolicies>("GLIMPSOR_TARGET_POLICY"),
    List<&S::target_hosts>("GLIMPSOR_TARGET_HOSTS"),

    Text<&S::log_path>("GLIMPSOR_LOG_PATH"),
    Text<&S::log_level>("GLIMPSOR_LOG_LEVEL"),
    Int<&S::log_size>("GLIMPSOR_LOG_SIZE"),
    Int<&S::log_count>("GLIMPSOR_LOG_COUNT"),
    Int<&S::log_workers, NotNegative>("GLIMPSOR_LOG_WORKERS"),

    Text<&S::rill_host>("GLIMPSOR_RILL_HOST"),
    Int<&S::rill_port, ZeroFloor>("GLIMPSOR_RILL_PORT"),
    Text<&S::rill_sender>("GLIMPSOR_RILL_SENDER"),
    Text<&S::rill_pass>("GLIMPSOR_RILL_PASS"),
    Int<&S::trace_workers, ZeroFloor>("GLIMPSOR_TRACE_WORKERS"),

    Bool<&S::stats_debug>("GLIMPSOR_STATS_DEBUG"),
    {"GLIMPSOR_STATS_INTERVAL", ReadStatsInterval, FieldText<&S::stats_interval>},
    Text<&S::stats_submission_url>("GLIMPSOR_STATS_SUBMISSION_URL"),

    Choice<&S::cache_scope, kCacheScopes>("GLIMPSOR_CACHE_SCOPE"),
    Duration<&S::settle_limit, Positive>("GLIMPSOR_SETTLE_LIMIT"),
    Int<&S::max_capture_pixels, Positive>("GLIMPSOR_MAX_CAPTURE_PIXELS"),
    List<&S::server_hosts>("GLIMPSOR_SERVER_HOSTS"),
    Int<&S::auth_failure_limit, Positive>("GLIMPSOR_AUTH_FAILURE_LIMIT"),
    Int<&S::max_pdf_size, Positive>("GLIMPSOR_MAX_PDF_SIZE"),
    Text<&S::signing_keys>("GLIMPSOR_SIGNING_KEYS"),
    Duration<&S::signing_max_age, Positive>("GLIMPSOR_SIGNING_MAX_AGE"),
    Text<&S::blocker_dir>("GLIMPSOR_BLOCKER_DIR"),
    Int<&S::max_request_body, Positive>("GLIMPSOR_MAX_REQUEST_BODY"),
    List<&S::ad_lists>("GLIMPSOR_AD_LISTS"),
};

}  // namespace

std::optional<std::int64_t> ParseInt(std::string_view s) {
  // from_chars takes a leading "-" but not a "+".
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // Once the plus is gone, from_chars would accept the minus, and "+-7" would read as -7.
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // from_chars stops at the first character it cannot use, so the end has to be checked as well:
  // "12x" parses 12 but is rejected. A number beyond 64 bits reports an error and is rejected too,
  // not clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool ParseBool(std::string_view s) {
  return core::ParseBool(s).value_or(false);
}

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const Variable> Variables() {
  return kVariables;
}

Settings Load() {
  Settings s;
  // The text from Env is a temporary that lives only until the reader returns, so a reader must
  // copy what it keeps and never store the view.
  for (const Variable& v : kVariables)
    v.read(Env(v.name), s);
  // PATH is read outside the table, so Variables does not list it; unset or empty, it leaves the
  // built-in search path.
  if (std::string path = Env("PATH"); !path.empty()) s.search_path = std::move(path);
  return s;
}

}  // namespace glimpsor::config
