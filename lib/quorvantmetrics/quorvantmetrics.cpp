// Creation, recording, snapshots and packaging of the registry. Submission is in submit.cpp.
#include "lib/quorvantmetrics/quorvantmetrics.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "lib/core/json.hpp"

namespace quorvantmetrics {
namespace {

using core::Clock;
using core::Context;

// The number inside a gauge alternative.
template <class T>
auto Raw(T v) {
  if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint>) {
    return v.v;
  } else {
    return v;
  }
}

template <class T>
T FromRaw(decltype(Raw(T{})) raw) {
  if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint>) {
    return T{raw};
  } else {
    return raw;
  }
}

// The sum of a stored gauge and an added value, or nullopt when the gauge stays as it is.
template <class S, class A>
std::optional<Gauge> Sum(S stored, A added) {
  if constexpr (std::is_same_v<A, std::monostate>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<S, std::monostate>) {
    return Gauge(added);
  } else {
    using RS = decltype(Raw(stored));
    using RA = decltype(Raw(added));
    if constexpr (std::is_integral_v<RS> && std::is_integral_v<RA>) {
      // Modulo the gauge's width: computed unsigned, so a signed gauge wraps too.
      using U = std::make_unsigned_t<RS>;
      U sum = static_cast<U>(static_cast<U>(Raw(stored)) + static_cast<U>(Raw(added)));
      return Gauge(FromRaw<S>(static_cast<RS>(sum)));
    } else if constexpr (std::is_floating_point_v<RS>) {
      return Gauge(FromRaw<S>(static_cast<RS>(Raw(stored) + static_cast<RS>(Raw(added)))));
    } else {
      return std::nullopt;  // a fraction added to an integer gauge
    }
  }
}

// Clears `flag` under `mu` when the scope ends.
class ClearOnExit {
 public:
  ClearOnExit(std::mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ~ClearOnExit() {
    std::lock_guard lock(mu_);
    flag_ = false;
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::mutex& mu_;
  bool& flag_;
};

Error ParseResetFlag(const std::string& text, bool& flag, std::string_view what) {
  flag = true;
  if (text.empty()) return std::nullopt;
  auto [v, err] = checkmgr::ParseBool(text);
  if (err) return checkmgr::Wrap(what, *err);
  flag = v;
  return std::nullopt;
}

template <class Map>
void Erase(Map& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) m.erase(it);
}

}  // namespace

std::string_view GaugeType(const Gauge& g) {
  return std::visit(
      [](auto v) -> std::string_view {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, Int>) {
          return "i";
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, Uint>) {
          return "I";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return "l";
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return "L";
        } else if constexpr (std::is_floating_point_v<T>) {
          return "n";
        } else {
          return "";
        }
      },
      g);
}

nlohmann::json GaugeJSON(const Gauge& g) {
  return std::visit(
      [](auto v) -> nlohmann::json {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(v)) return static_cast<double>(v);
          // The shortest digits of the float, read back as a double, so 0.1f is sent as 0.1
          // rather than 0.10000000149011612.
          char buf[64];
          auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
          *res.ptr = '\0';
          return std::strtod(buf, nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return v;
        } else {
          auto raw = Raw(v);
          if constexpr (std::is_signed_v<decltype(raw)>) {
            return static_cast<std::int64_t>(raw);
          } else {
            return static_cast<std::uint64_t>(raw);
          }
        }
      },
      g);
}

void to_json(nlohmann::json& j, const Metric& m) {
  j = nlohmann::json::object();
  j["_type"] = m.Type;
  j["_value"] = m.Value;
}

nlohmann::json ToJSON(const Metrics& m) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, metric] : m)
    doc[name] = metric;
  return doc;
}

std::pair<std::string, Error> Encode(const Metrics& m) {
  for (const auto& [name, metric] : m) {
    if (metric.Value.is_number_float() && !std::isfinite(metric.Value.get<double>())) {
      double v = metric.Value.get<double>();
      const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
      return {std::string(),
              "json: unsupported value " + std::string(what) + " in metric \"" + name + "\""};
    }
  }
  // Written member by member rather than through ToJSON, which would copy every value once more.
  std::string out = "{";
  for (const auto& [name, metric] : m) {
    if (out.size() > 1) out += ',';
    out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(:{"_type":)";
    out +=
        nlohmann::json(metric.Type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(,"_value":)";
    out += metric.Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  out += '}';
  return {core::EscapeHTML(out), std::nullopt};
}

void Histogram::RecordValue(double v) {
  std::lock_guard lock(rw_);
  hist_.RecordValue(v);
}

void Histogram::RecordDuration(std::chrono::nanoseconds d) {
  std::lock_guard lock(rw_);
  hist_.RecordDuration(d.count());
}

std::pair<std::unique_ptr<QuorvantMetrics>, Error> New(const Config* cfg) {
  if (cfg == nullptr) return {nullptr, "invalid configuration (nil)"};

  std::unique_ptr<QuorvantMetrics> r(new QuorvantMetrics());
  r->debug_ = cfg->Debug;
  r->log_ = cfg->Log ? cfg->Log : checkmgr::DefaultLogger(cfg->Debug);
  r->timeouts_ = cfg->Timeouts;

  {
    auto [d, err] = checkmgr::ParseDuration(cfg->Interval.empty() ? "10s" : cfg->Interval);
    if (err) return {nullptr, checkmgr::Wrap("parsing flush interval", *err)};
    r->flush_interval_ = d;
  }
  if (auto err = ParseResetFlag(cfg->ResetCounters, r->reset_counters_, "parsing reset counters"))
    return {nullptr, err};
  if (auto err = ParseResetFlag(cfg->ResetGauges, r->reset_gauges_, "parsing reset gauges"))
    return {nullptr, err};
  if (auto err =
          ParseResetFlag(cfg->ResetHistograms, r->reset_histograms_, "parsing reset histograms"))
    return {nullptr, err};
  if (auto err = ParseResetFlag(cfg->ResetText, r->reset_text_, "parsing reset text"))
    return {nullptr, err};

  checkmgr::Config cc = cfg->CheckManager;
  cc.Debug = r->debug_;
  cc.Log = r->log_;
  auto [check, err] = checkmgr::New(&cc);
  if (err) return {nullptr, checkmgr::Wrap("creating new check manager", *err)};
  r->check_ = std::move(check);
  r->check_->Initialize();

  auto [life, stop] = Context::WithCancel(Context::Background());
  r->life_ = life;
  r->stop_ = stop;
  if (r->flush_interval_ > std::chrono::nanoseconds::zero()) {
    r->flusher_ = std::thread([p = r.get()] { p->FlushLoop(); });
  }
  return {std::move(r), std::nullopt};
}

QuorvantMetrics::~QuorvantMetrics() {
  stop_();
  if (flusher_.joinable()) flusher_.join();
}

void QuorvantMetrics::FlushLoop() {
  const auto interval = std::chrono::duration_cast<Clock::duration>(flush_interval_);
  auto next = Clock::now() + interval;
  while (!life_.WaitUntil(next)) {
    Flush();
    // Ticks missed while a slow flush ran are skipped, keeping to the original schedule.
    auto now = Clock::now();
    next += interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

// ---- counters ----

void QuorvantMetrics::Add(std::string_view name, std::uint64_t n) {
  std::lock_guard lock(cm_);
  if (auto it = counters_.find(name); it != counters_.end()) {
    it->second += n;  // wraps at 2^64
  } else {
    counters_.emplace(std::string(name), n);
  }
}

void QuorvantMetrics::Set(std::string_view name, std::uint64_t n) {
  std::lock_guard lock(cm_);
  if (auto it = counters_.find(name); it != counters_.end()) {
    it->second = n;
  } else {
    counters_.emplace(std::string(name), n);
  }
}

void QuorvantMetrics::RemoveCounter(std::string_view name) {
  std::lock_guard lock(cm_);
  Erase(counters_, name);
}

// ---- gauges ----

void QuorvantMetrics::SetGauge(std::string_view name, Gauge v) {
  if (std::holds_alternative<std::monostate>(v)) return;
  std::lock_guard lock(gm_);
  if (auto it = gauges_.find(name); it != gauges_.end()) {
    it->second = v;
  } else {
    gauges_.emplace(std::string(name), v);
  }
}

void QuorvantMetrics::AddGauge(std::string_view name, Gauge v) {
  if (std::holds_alternative<std::monostate>(v)) return;
  std::lock_guard lock(gm_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) {
    gauges_.emplace(std::string(name), v);
    return;
  }
  std::optional<Gauge> sum =
      std::visit([](auto stored, auto added) { return Sum(stored, added); }, it->second, v);
  if (sum) it->second = *sum;
}

void QuorvantMetrics::RemoveGauge(std::string_view name) {
  std::lock_guard lock(gm_);
  Erase(gauges_, name);
}

// ---- histograms ----

std::shared_ptr<Histogram> QuorvantMetrics::GetHistogramLocked(std::string_view name) {
  if (auto it = histograms_.find(name); it != histograms_.end()) return it->second;
  auto h = std::make_shared<Histogram>(std::string(name));
  histograms_.emplace(std::string(name), h);
  return h;
}

std::shared_ptr<Histogram> QuorvantMetrics::NewHistogram(std::string_view name) {
  std::lock_guard lock(hm_);
  return GetHistogramLocked(name);
}

// The histogram operations hold the store's lock and the histogram's own for the whole of the
// recording, as the snapshot does: a copy-and-reset never splits a recording.
void QuorvantMetrics::SetHistogramValue(std::string_view name, double v) {
  std::lock_guard lock(hm_);
  Histogram* h = nullptr;
  if (auto it = histograms_.find(name); it != histograms_.end()) {
    h = it->second.get();
  } else {
    h = GetHistogramLocked(name).get();
  }
  std::lock_guard hl(h->rw_);
  h->hist_.RecordValue(v);
}

void QuorvantMetrics::SetHistogramDuration(std::string_view name, std::chrono::nanoseconds d) {
  std::lock_guard lock(hm_);
  Histogram* h = nullptr;
  if (auto it = histograms_.find(name); it != histograms_.end()) {
    h = it->second.get();
  } else {
    h = GetHistogramLocked(name).get();
  }
  std::lock_guard hl(h->rw_);
  h->hist_.RecordDuration(d.count());
}

void QuorvantMetrics::RecordCountForValue(std::string_view name, double v, std::int64_t count) {
  std::lock_guard lock(hm_);
  Histogram* h = nullptr;
  if (auto it = histograms_.find(name); it != histograms_.end()) {
    h = it->second.get();
  } else {
    h = GetHistogramLocked(name).get();
  }
  std::lock_guard hl(h->rw_);
  h->hist_.RecordValues(v, count);
}

void QuorvantMetrics::RemoveHistogram(std::string_view name) {
  std::lock_guard lock(hm_);
  Erase(histograms_, name);
}

// ---- text ----

void QuorvantMetrics::SetTextValue(std::string_view name, std::string v) {
  std::lock_guard lock(tm_);
  if (auto it = text_.find(name); it != text_.end()) {
    it->second = std::move(v);
  } else {
    text_.emplace(std::string(name), std::move(v));
  }
}

void QuorvantMetrics::RemoveText(std::string_view name) {
  std::lock_guard lock(tm_);
  Erase(text_, name);
}

// ---- function-valued metrics ----

void QuorvantMetrics::SetCounterFunc(std::string_view name, std::function<std::uint64_t()> fn) {
  std::lock_guard lock(cfm_);
  counter_funcs_[std::string(name)] = std::move(fn);
}

void QuorvantMetrics::RemoveCounterFunc(std::string_view name) {
  std::lock_guard lock(cfm_);
  Erase(counter_funcs_, name);
}

void QuorvantMetrics::SetGaugeFunc(std::string_view name, std::function<std::int64_t()> fn) {
  std::lock_guard lock(gfm_);
  gauge_funcs_[std::string(name)] = std::move(fn);
}

void QuorvantMetrics::RemoveGaugeFunc(std::string_view name) {
  std::lock_guard lock(gfm_);
  Erase(gauge_funcs_, name);
}

void QuorvantMetrics::SetTextFunc(std::string_view name, std::function<std::string()> fn) {
  std::lock_guard lock(tfm_);
  text_funcs_[std::string(name)] = std::move(fn);
}

void QuorvantMetrics::RemoveTextFunc(std::string_view name) {
  std::lock_guard lock(tfm_);
  Erase(text_funcs_, name);
}

// ---- snapshot and packaging ----

// A resetting store is handed over whole and replaced by an empty one, which is the copy followed
// by the reset without copying.
void QuorvantMetrics::SnapCounters(Snapshot& s) {
  std::lock_guard a(cm_);
  std::lock_guard b(cfm_);
  if (reset_counters_) {
    s.counters = std::exchange(counters_, {});
  } else {
    s.counters = counters_;
  }
  for (const auto& [name, fn] : counter_funcs_)
    s.counters[name] = fn();
}

void QuorvantMetrics::SnapGauges(Snapshot& s) {
  std::lock_guard a(gm_);
  std::lock_guard b(gfm_);
  if (reset_gauges_) {
    s.gauges = std::exchange(gauges_, {});
  } else {
    s.gauges = gauges_;
  }
  for (const auto& [name, fn] : gauge_funcs_)
    s.gauges[name] = Gauge(std::int64_t{fn()});
}

void QuorvantMetrics::SnapHistograms(Snapshot& s) {
  std::lock_guard a(hm_);
  s.histograms.reserve(histograms_.size());
  for (const auto& [name, h] : histograms_) {
    std::lock_guard hl(h->rw_);
    s.histograms.emplace_back(name, reset_histograms_ ? h->hist_.CopyAndReset() : h->hist_.Copy());
  }
  // The names disappear until they are recorded again.
  if (reset_histograms_ && !histograms_.empty()) histograms_ = {};
}

void QuorvantMetrics::SnapText(Snapshot& s) {
  std::lock_guard a(tm_);
  std::lock_guard b(tfm_);
  if (reset_text_) {
    s.text = std::exchange(text_, {});
  } else {
    s.text = text_;
  }
  for (const auto& [name, fn] : text_funcs_)
    s.text[name] = fn();
}

Values QuorvantMetrics::Read() {
  Values v;
  {
    std::lock_guard a(cm_);
    std::lock_guard b(cfm_);
    v.Counters.insert(counters_.begin(), counters_.end());
    for (const auto& [name, fn] : counter_funcs_)
      v.Counters[name] = fn();
  }
  {
    std::lock_guard a(gm_);
    std::lock_guard b(gfm_);
    v.Gauges.insert(gauges_.begin(), gauges_.end());
    for (const auto& [name, fn] : gauge_funcs_)
      v.Gauges[name] = Gauge(std::int64_t{fn()});
  }
  {
    std::lock_guard a(hm_);
    for (const auto& [name, h] : histograms_) {
      std::lock_guard hl(h->rw_);
      v.Histograms.emplace(name, h->hist_.Bins());
    }
  }
  {
    std::lock_guard a(tm_);
    std::lock_guard b(tfm_);
    v.Text.insert(text_.begin(), text_.end());
    for (const auto& [name, fn] : text_funcs_)
      v.Text[name] = fn();
  }
  return v;
}

QuorvantMetrics::Snapshot QuorvantMetrics::TakeSnapshot() {
  Snapshot s;
  SnapCounters(s);
  SnapGauges(s);
  SnapHistograms(s);
  SnapText(s);
  return s;
}

std::pair<std::vector<checkmgr::CheckBundleMetric>, Metrics> QuorvantMetrics::PackageMetrics() {
  std::lock_guard lock(packagingmu_);
  if (debug_) log_->Printf("packaging metrics\n");
  Snapshot s = TakeSnapshot();

  std::vector<checkmgr::CheckBundleMetric> new_metrics;
  // Whether the check takes the metric: active already, or activated now.
  auto admit = [&](const std::string& name, const char* type) {
    if (check_->IsMetricActive(name)) return true;
    if (!check_->ActivateMetric(name)) return false;
    new_metrics.push_back(checkmgr::CheckBundleMetric{name, type, "active"});
    return true;
  };

  Metrics m;
  for (auto& [name, v] : s.counters) {
    if (admit(name, "numeric")) m.insert_or_assign(name, Metric{"L", v});
  }
  for (auto& [name, g] : s.gauges) {
    if (admit(name, "numeric")) {
      m.insert_or_assign(name, Metric{std::string(GaugeType(g)), GaugeJSON(g)});
    }
  }
  for (auto& [name, h] : s.histograms) {
    if (admit(name, "histogram")) m.insert_or_assign(name, Metric{"h", h.DecStrings()});
  }
  for (auto& [name, t] : s.text) {
    if (admit(name, "text")) m.insert_or_assign(name, Metric{"s", std::move(t)});
  }

  {
    std::lock_guard last(last_metrics_.metricsmu);
    last_metrics_.metrics = m;
    last_metrics_.ts = std::chrono::system_clock::now();
  }
  return {std::move(new_metrics), std::move(m)};
}

Metrics QuorvantMetrics::FlushMetrics() {
  {
    std::lock_guard lock(flushmu_);
    if (flushing_) return {};
    flushing_ = true;
  }
  ClearOnExit clear(flushmu_, flushing_);
  return PackageMetrics().second;
}

void QuorvantMetrics::Flush() {
  {
    std::lock_guard lock(flushmu_);
    if (flushing_) return;
    flushing_ = true;
  }
  ClearOnExit clear(flushmu_, flushing_);
  auto [new_metrics, m] = PackageMetrics();
  if (m.empty()) {
    if (debug_) log_->Printf("no metrics to send, skipping\n");
    return;
  }
  Submit(m, new_metrics);
}

}  // namespace quorvantmetrics
