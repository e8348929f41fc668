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

// The inverse of Raw: it puts the wrapper back, so that a sum keeps the alternative of the stored
// gauge and with it the letter GaugeType reports.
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
    // An unset gauge has no type of its own yet and takes over the added value together with its
    // type.
    return Gauge(added);
  } else {
    using RS = decltype(Raw(stored));
    using RA = decltype(Raw(added));
    if constexpr (std::is_integral_v<RS> && std::is_integral_v<RA>) {
      // Modulo the gauge's width: computed unsigned, so a signed gauge wraps too.
      using U = std::make_unsigned_t<RS>;
      // The added value is first cut to the stored width. An int8_t gauge at 127 plus 1 becomes
      // -128, and a uint8_t gauge at 0 plus 300 becomes 44.
      U sum = static_cast<U>(static_cast<U>(Raw(stored)) + static_cast<U>(Raw(added)));
      return Gauge(FromRaw<S>(static_cast<RS>(sum)));
    } else if constexpr (std::is_floating_point_v<RS>) {
      // The stored type decides here too: an integer added to a floating gauge is converted, and
      // the gauge stays floating.
      return Gauge(FromRaw<S>(static_cast<RS>(Raw(stored) + static_cast<RS>(Raw(added)))));
    } else {
      return std::nullopt;  // a fraction added to an integer gauge
    }
  }
}

// Holds the registry's one packaging: taken when `flag` was clear, released when the scope ends.
class Packaging {
 public:
  // The exchange reads and sets the flag in one step, so of two threads arriving together exactly
  // one sees false and holds the packaging.
  explicit Packaging(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~Packaging() {
    // A loser must leave the flag alone; clearing it would let a third caller in while the holder
    // is still at work.
    if (held_) flag_.store(false);
  }
  Packaging(const Packaging&) = delete;
  Packaging& operator=(const Packaging&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  const bool held_;
};

// Empty text means true. On a parse error the flag is left true and the message is prefixed with
// `what`, which tells the four settings apart.
Error ParseResetFlag(const std::string& text, bool& flag, std::string_view what) {
  flag = true;
  if (text.empty()) return std::nullopt;
  auto [v, err] = checkmgr::ParseBool(text);
  if (err) return checkmgr::Wrap(what, *err);
  flag = v;
  return std::nullopt;
}

}  // namespace

// The letter follows the stored type, not the size of the value: 5 held as int64_t is "l", held as
// int32_t it is "i". Int and Uint share the letters of the narrower integers whatever their own
// width. An unset gauge gives an empty string.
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
          // Infinities and NaN are passed on as doubles, so that Encode can find them and name the
          // metric in its error.
          if (!std::isfinite(v)) return static_cast<double>(v);
          // The shortest digits of the float, read back as a double, so 0.1f is sent as 0.1
          // rather than 0.10000000149011612.
          char buf[64];
          // One byte is kept back for the terminator that strtod needs, since to_chars does not
          // write one.
          auto res = std::to_chars(buf, buf + sizeof buf - 1, v);
          *res.ptr = '\0';
          return std::strtod(buf, nullptr);
        } else if constexpr (std::is_same_v<T, double>) {
          return v;
        } else {
          auto raw = Raw(v);
          // Widening by signedness keeps negative gauges negative and gives unsigned ones the full
          // 64-bit range in the JSON.
          if constexpr (std::is_signed_v<decltype(raw)>) {
            return static_cast<std::int64_t>(raw);
          } else {
            return static_cast<std::uint64_t>(raw);
          }
        }
      },
      g);
}

// nlohmann::json finds this function by argument-dependent lookup; ToJSON relies on it when it
// assigns a Metric to a document member.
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
  // JSON has no spelling for NaN or infinity, and dump would silently write null. The check runs
  // before anything is written, and one such value fails the whole document.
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
    // Longer than the opening brace means a member has been written, so a comma is due. One
    // counter "a" at 5 gives {"a":{"_type":"L","_value":5}} before the HTML escaping.
    if (out.size() > 1) out += ',';
    // The replace handler puts U+FFFD where a name or text is not valid UTF-8; the default handler
    // would throw.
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
  // The same lock is taken by WithHistogram and the snapshots, so a holder of a NewHistogram
  // handle can record alongside them without going through the registry's map lock.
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
    // An empty interval means 10 seconds. An explicit zero or negative one passes this point and
    // turns the flusher off below.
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

  // Works on a copy: the caller's configuration stays untouched while the check manager is made to
  // use this registry's debug setting and logger.
  checkmgr::Config cc = cfg->CheckManager;
  cc.Debug = r->debug_;
  cc.Log = r->log_;
  auto [check, err] = checkmgr::New(&cc);
  if (err) return {nullptr, checkmgr::Wrap("creating new check manager", *err)};
  r->check_ = std::move(check);
  // Comes before the flusher is started, so no periodic flush can reach the check manager ahead of
  // this call.
  r->check_->Initialize();

  auto [life, stop] = Context::WithCancel(Context::Background());
  r->life_ = life;
  r->stop_ = stop;
  // Without a positive interval no thread runs, and metrics go out just when the caller flushes.
  if (r->flush_interval_ > std::chrono::nanoseconds::zero()) {
    // Started last, when the fields the loop reads are set. The raw pointer stays good when the
    // unique_ptr is moved to the caller, as the object itself does not move, and the destructor
    // joins the thread.
    r->flusher_ = std::thread([p = r.get()] { p->FlushLoop(); });
  }
  return {std::move(r), std::nullopt};
}

QuorvantMetrics::~QuorvantMetrics() {
  // Cancelling comes first because it ends the wait in FlushLoop; joining before it would block
  // forever. The join also waits for a flush in progress, and destroying a thread that is still
  // joinable would terminate the program.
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
    // With a 10 s interval, a flush due at 10 s that ends at 35 s first moves next to 20 s. The 15
    // s behind hold one whole interval, so two more are added and the next flush is at 40 s.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
  }
}

// ---- counters ----

void QuorvantMetrics::Add(std::string_view name, std::uint64_t n) {
  counters_.Update(name, [n](std::uint64_t& v) { v += n; });  // wraps at 2^64
}
void QuorvantMetrics::Set(std::string_view name, std::uint64_t n) {
  counters_.Update(name, [n](std::uint64_t& v) { v = n; });
}
void QuorvantMetrics::RemoveCounter(std::string_view name) {
  counters_.Remove(name);
}

// ---- gauges ----

void QuorvantMetrics::SetGauge(std::string_view name, Gauge v) {
  // An unset value is ignored instead of wiping the stored gauge, and the early return means the
  // name is not even looked up.
  if (std::holds_alternative<std::monostate>(v)) return;
  gauges_.Update(name, [&v](Gauge& g) { g = v; });
}

void QuorvantMetrics::AddGauge(std::string_view name, Gauge v) {
  if (std::holds_alternative<std::monostate>(v)) return;
  gauges_.Update(name, [&v](Gauge& g) {
    if (std::holds_alternative<std::monostate>(g)) {
      g = v;  // just created
      return;
    }
    // Visits both variants together, so Sum is instantiated for each pair of types. An int32_t
    // gauge given 2.5 stays unchanged, while a double gauge given the integer 2 grows by 2.
    std::optional<Gauge> sum =
        std::visit([](auto stored, auto added) { return Sum(stored, added); }, g, v);
    if (sum) g = *sum;
  });
}

void QuorvantMetrics::RemoveGauge(std::string_view name) {
  gauges_.Remove(name);
}

// ---- histograms ----

std::shared_ptr<Histogram> QuorvantMetrics::NewHistogram(std::string_view name) {
  std::lock_guard lock(hm_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    it = histograms_.emplace(std::string(name), std::make_shared<Histogram>(std::string(name)))
             .first;
  }
  return it->second;
}

template <class Record>
void QuorvantMetrics::WithHistogram(std::string_view name, Record&& record) {
  // The map lock is held through the recording, so a snapshot cannot take and drop the histogram
  // between lookup and record. The order is hm_, then rw_, as in SnapHistograms and Read; taking
  // them the other way round elsewhere could deadlock. The callback runs under both locks and must
  // not call back into the histogram methods.
  std::lock_guard lock(hm_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) {
    it = histograms_.emplace(std::string(name), std::make_shared<Histogram>(std::string(name)))
             .first;
  }
  Histogram& h = *it->second;
  std::lock_guard hl(h.rw_);
  record(h.hist_);
}

void QuorvantMetrics::SetHistogramValue(std::string_view name, double v) {
  WithHistogram(name, [v](loglinear::Histogram& h) { h.RecordValue(v); });
}

void QuorvantMetrics::SetHistogramDuration(std::string_view name, std::chrono::nanoseconds d) {
  WithHistogram(name, [d](loglinear::Histogram& h) { h.RecordDuration(d.count()); });
}

void QuorvantMetrics::RecordCountForValue(std::string_view name, double v, std::int64_t count) {
  WithHistogram(name, [v, count](loglinear::Histogram& h) { h.RecordValues(v, count); });
}

void QuorvantMetrics::RemoveHistogram(std::string_view name) {
  std::lock_guard lock(hm_);
  // An unknown name is ignored.
  if (auto it = histograms_.find(name); it != histograms_.end()) histograms_.erase(it);
}

// ---- text ----

void QuorvantMetrics::SetTextValue(std::string_view name, std::string v) {
  text_.Update(name, [&v](std::string& t) { t = std::move(v); });
}
void QuorvantMetrics::RemoveText(std::string_view name) {
  text_.Remove(name);
}

// ---- function-valued metrics ----

void QuorvantMetrics::SetCounterFunc(std::string_view name, std::function<std::uint64_t()> fn) {
  counters_.SetFunc(name, std::move(fn));
}
void QuorvantMetrics::RemoveCounterFunc(std::string_view name) {
  counters_.RemoveFunc(name);
}
void QuorvantMetrics::SetGaugeFunc(std::string_view name, std::function<std::int64_t()> fn) {
  gauges_.SetFunc(name, std::move(fn));
}
void QuorvantMetrics::RemoveGaugeFunc(std::string_view name) {
  gauges_.RemoveFunc(name);
}
void QuorvantMetrics::SetTextFunc(std::string_view name, std::function<std::string()> fn) {
  text_.SetFunc(name, std::move(fn));
}
void QuorvantMetrics::RemoveTextFunc(std::string_view name) {
  text_.RemoveFunc(name);
}

// ---- snapshot and packaging ----

std::vector<std::pair<std::string, loglinear::Histogram>> QuorvantMetrics::SnapHistograms() {
  std::vector<std::pair<std::string, loglinear::Histogram>> out;
  std::lock_guard a(hm_);
  out.reserve(histograms_.size());
  for (const auto& [name, h] : histograms_) {
    // The map lock alone is not enough, since Histogram::RecordValue takes just rw_. Copying and
    // clearing under this lock are one step, so no value recorded in between is lost.
    std::lock_guard hl(h->rw_);
    out.emplace_back(name, reset_histograms_ ? h->hist_.CopyAndReset() : h->hist_.Copy());
  }
  // The names disappear until they are recorded again.
  if (reset_histograms_ && !histograms_.empty()) histograms_ = {};
  return out;
}

// Asks for no reset, so reading does not take values away from the next flush. The kinds are read
// one after another, so the result is not a picture of a single instant.
Values QuorvantMetrics::Read() {
  Values v;
  for (auto& [name, n] : counters_.Snap(false))
    v.Counters.emplace(name, n);
  for (auto& [name, g] : gauges_.Snap(false))
    v.Gauges.emplace(name, g);
  {
    std::lock_guard a(hm_);
    for (const auto& [name, h] : histograms_) {
      std::lock_guard hl(h->rw_);
      v.Histograms.emplace(name, h->hist_.Bins());
    }
  }
  for (auto& [name, t] : text_.Snap(false))
    v.Text.emplace(name, std::move(t));
  return v;
}

// Each kind follows its own reset flag, so counters can start again at a flush while gauges, for
// instance, keep their values.
QuorvantMetrics::Snapshot QuorvantMetrics::TakeSnapshot() {
  Snapshot s;
  s.counters = counters_.Snap(reset_counters_);
  s.gauges = gauges_.Snap(reset_gauges_);
  s.histograms = SnapHistograms();
  s.text = text_.Snap(reset_text_);
  return s;
}

std::pair<std::vector<checkmgr::CheckBundleMetric>, Metrics> QuorvantMetrics::PackageMetrics() {
  if (debug_) log_->Printf("packaging metrics\n");
  // Taken before the check manager is asked about any name. With resetting on, a metric it then
  // turns down has already left the registry and is not sent later.
  Snapshot s = TakeSnapshot();

  std::vector<checkmgr::CheckBundleMetric> new_metrics;
  // Whether the check takes the metric: active already, or activated now.
  auto admit = [&](const std::string& name, const char* type) {
    // A name already active passes without an entry in new_metrics; one activated now is listed
    // there for Submit.
    if (check_->IsMetricActive(name)) return true;
    if (!check_->ActivateMetric(name)) return false;
    new_metrics.push_back(checkmgr::CheckBundleMetric{name, type, "active"});
    return true;
  };

  Metrics m;
  for (auto& [name, v] : s.counters) {
    // One name used by several kinds ends up with the last one assigned, in the order counters,
    // gauges, histograms, text: a counter "x" and a text "x" send the text.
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
  return {std::move(new_metrics), std::move(m)};
}

Metrics QuorvantMetrics::FlushMetrics() {
  Packaging one(flushing_);
  // An empty result can mean that another packaging is under way as well as that there is nothing
  // to report.
  if (!one.Held()) return {};
  return PackageMetrics().second;
}

void QuorvantMetrics::Flush() {
  // Held until Submit returns, so while a slow submission runs, other calls to Flush or
  // FlushMetrics come back at once and leave the registry's values in place.
  Packaging one(flushing_);
  if (!one.Held()) return;
  auto [new_metrics, m] = PackageMetrics();
  // The list of new metrics is empty here too, since each of its entries belongs to a metric that
  // was also put into the map.
  if (m.empty()) {
    if (debug_) log_->Printf("no metrics to send, skipping\n");
    return;
  }
  Submit(m, new_metrics);
}

}  // namespace quorvantmetrics
