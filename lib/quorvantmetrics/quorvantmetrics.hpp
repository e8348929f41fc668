// QuorvantMetrics: an in-process registry of named counters, gauges, histograms and text metrics.
//
// The registry packages everything it holds into one JSON document, a member per metric:
//   {"requests": {"_type": "L", "_value": 12}, "latency": {"_type": "h", "_value":
//   ["H[1.2e-02]=3"]}}
// and, on a fixed interval, submits that document with an HTTP PUT to a trap of the monitoring
// platform, retrying failed attempts. Where the document goes, and how the connection is secured,
// comes from the registry's own check manager (lib/quorvantmetrics/checkmgr).
//
// For each kind of metric a reset flag chooses between delta semantics (the stored metrics are
// cleared whenever a document is packaged, so each document holds what happened since the previous
// one) and cumulative semantics (they are kept).
//
// Recording never fails and is safe from any thread; each store has its own lock, and submission
// runs outside all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/loglinear/histogram.hpp"
#include "lib/quorvantmetrics/checkmgr/checkmgr.hpp"

namespace quorvantmetrics {

// The log sink shared with the check manager: Printf-style output, one entry per call.
using Logger = checkmgr::Logger;
// A failure's text; nullopt means success. Wrapped failures read "<message>: <cause>".
using Error = checkmgr::Error;

// Time-outs of one HTTP or HTTPS submission attempt (the Unix-socket agent has its own, set by the
// check manager). The defaults are what New uses; tests shorten them.
struct TransportTimeouts {
  std::chrono::milliseconds Connect{30'000};       // TCP connect
  std::chrono::milliseconds KeepAlive{30'000};     // TCP keep-alive period
  std::chrono::milliseconds TLSHandshake{10'000};  // from TCP connected to TLS established
  // From the connection being usable (TCP connected, or TLS established for https) to the end of
  // the response. Ends an attempt whose trap accepts the request but never answers.
  std::chrono::milliseconds Response{10'000};
};

struct Config {
  // Absent: standard error with a date and time prefix when Debug is set, else nothing.
  std::shared_ptr<Logger> Log;
  bool Debug = false;  // extra "debug" log lines; also handed to the check manager
  // Boolean texts ("1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false",
  // "False"); empty means true.
  std::string ResetCounters;
  std::string ResetGauges;
  std::string ResetHistograms;
  std::string ResetText;
  // The check manager's configuration; its Debug and Log are replaced by the registry's.
  checkmgr::Config CheckManager;
  // Flush interval as a duration text ("10s", "1m30s", "500ms", "0"); empty means "10s". Zero or
  // below: no periodic submission.
  std::string Interval;
  TransportTimeouts Timeouts;
};

// The native integers: 64 bits wide, but sent with the type letters of the narrower ones.
struct Int {
  std::int64_t v = 0;
  friend bool operator==(Int, Int) = default;
};
struct Uint {
  std::uint64_t v = 0;
  friend bool operator==(Uint, Uint) = default;
};

// A gauge value keeps the type it was given. std::monostate is the absent value.
using Gauge = std::variant<std::monostate, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                           std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, Int, Uint,
                           float, double>;

// The type letter a gauge is sent with: "i" for signed 8, 16, 32-bit and Int; "I" for unsigned 8,
// 16, 32-bit and Uint; "l" for signed 64-bit; "L" for unsigned 64-bit; "n" for floating point;
// empty text for the absent value.
std::string_view GaugeType(const Gauge& g);
// The gauge's number as JSON (null for the absent value). A float is written with the shortest
// digits that read back as the same float (0.1f is 0.1).
nlohmann::json GaugeJSON(const Gauge& g);

// One member of the document: "_type" and "_value".
struct Metric {
  std::string Type;
  nlohmann::json Value;
  friend bool operator==(const Metric&, const Metric&) = default;
};
void to_json(nlohmann::json& j, const Metric& m);

// The packaged document: metric name -> Metric, in ascending order of name.
using Metrics = std::map<std::string, Metric, std::less<>>;

// The document as one JSON object. A non-finite gauge becomes null here; Encode refuses it.
nlohmann::json ToJSON(const Metrics& m);
// The document as compact JSON text with members in ascending order of name ("<", ">", "&"
// escaped). Fails, naming the metric, when a value has no JSON form (NaN or infinite gauges).
std::pair<std::string, Error> Encode(const Metrics& m);

// A named log-linear histogram held by a registry.
class Histogram {
 public:
  explicit Histogram(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void RecordValue(double v);
  void RecordDuration(std::chrono::nanoseconds d);

 private:
  friend class QuorvantMetrics;
  std::string name_;
  loglinear::Histogram hist_;
  std::mutex rw_;
};

// Everything a registry holds at one moment, function-valued metrics evaluated. Read takes it
// without packaging, without the check manager and without resetting anything.
struct Values {
  std::map<std::string, std::uint64_t, std::less<>> Counters;
  std::map<std::string, Gauge, std::less<>> Gauges;
  std::map<std::string, std::vector<loglinear::Bin>, std::less<>> Histograms;  // bins in use
  std::map<std::string, std::string, std::less<>> Text;
};

class QuorvantMetrics;

// Creates a registry: parses the settings, creates and initialises the check manager and, when
// the interval is above zero, starts the flush task. Fails, with no registry, with
//   "invalid configuration (nil)", "parsing flush interval: <cause>",
//   "parsing reset counters: <cause>", "parsing reset gauges: <cause>",
//   "parsing reset histograms: <cause>", "parsing reset text: <cause>",
//   "creating new check manager: <cause>".
std::pair<std::unique_ptr<QuorvantMetrics>, Error> New(const Config* cfg);

class QuorvantMetrics {
 public:
  // Stops the flush task: a submission in progress is abandoned (its waits and its transfer end at
  // once). Recording and flushing from other threads must have ended.
  ~QuorvantMetrics();
  QuorvantMetrics(const QuorvantMetrics&) = delete;
  QuorvantMetrics& operator=(const QuorvantMetrics&) = delete;

  // Counters. Add creates the counter at 0 and adds n; the sum wraps at 2^64.
  void Add(std::string_view name, std::uint64_t n);
  void Set(std::string_view name, std::uint64_t n);
  void RemoveCounter(std::string_view name);

  // Gauges. SetGauge stores the value with its type; an absent value changes nothing.
  // AddGauge: an absent gauge is set to the value; a gauge of the same type becomes the sum in that
  // type (integers wrap within their width: 200 + 100 as unsigned 8-bit is 44). A value of another
  // type is added in the gauge's type: an integer to an integer gauge modulo the gauge's width, any
  // number to a floating-point gauge; a floating-point value to an integer gauge, or an absent
  // value, leaves the gauge unchanged (the fraction would be lost silently).
  void SetGauge(std::string_view name, Gauge v);
  void AddGauge(std::string_view name, Gauge v);
  void RemoveGauge(std::string_view name);

  // Histograms. NewHistogram returns the named histogram, created empty on first use. Note that a
  // registry that resets histograms drops them from its store at every packaging: values recorded
  // later through a pointer kept from before are not packaged. Prefer the name-based operations.
  std::shared_ptr<Histogram> NewHistogram(std::string_view name);
  void SetHistogramValue(std::string_view name, double v);
  // Recorded in seconds.
  void SetHistogramDuration(std::string_view name, std::chrono::nanoseconds d);
  // `count` values v at once; a negative count removes values (see loglinear::Histogram).
  void RecordCountForValue(std::string_view name, double v, std::int64_t count);
  void RemoveHistogram(std::string_view name);

  // Text metrics.
  void SetTextValue(std::string_view name, std::string v);
  void RemoveText(std::string_view name);

  // Function-valued metrics, evaluated at every packaging; a function's result replaces a stored
  // metric of the same name and kind in the document. Functions run under the store's lock: they
  // must be quick and must not call the registry. Function-valued gauges are signed 64-bit ("l").
  void SetCounterFunc(std::string_view name, std::function<std::uint64_t()> fn);
  void RemoveCounterFunc(std::string_view name);
  void SetGaugeFunc(std::string_view name, std::function<std::int64_t()> fn);
  void RemoveGaugeFunc(std::string_view name);
  void SetTextFunc(std::string_view name, std::function<std::string()> fn);
  void RemoveTextFunc(std::string_view name);

  // Packages the document and returns it; never submits. While another packaging of this registry
  // runs (a FlushMetrics or a Flush with its submission), returns an empty document at once. With
  // reset flags set, the document returned is the only record of what it holds.
  Metrics FlushMetrics();
  // A copy of every store as it is now; resets nothing, so readers other than the packaging (an
  // exposition endpoint) may call it at any time, also while a packaging runs.
  Values Read();
  // Packages the document and submits it to the trap (skipped when it is empty, or when another
  // packaging runs). Failures are logged, never returned; the document is not kept for later.
  void Flush();

  // The check manager, for its readiness and metric tag operations.
  checkmgr::CheckManager& Check() { return *check_; }
  const checkmgr::CheckManager& Check() const { return *check_; }

  bool Debug() const { return debug_; }
  std::chrono::nanoseconds FlushInterval() const { return flush_interval_; }
  bool ResetCounters() const { return reset_counters_; }
  bool ResetGauges() const { return reset_gauges_; }
  bool ResetHistograms() const { return reset_histograms_; }
  bool ResetText() const { return reset_text_; }

 private:
  friend std::pair<std::unique_ptr<QuorvantMetrics>, Error> New(const Config* cfg);
  QuorvantMetrics() = default;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Store = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // The stored and the function-valued metrics of one kind, under one lock. `F` is what the
  // kind's functions return.
  template <class V, class F>
  struct Kind {
    std::mutex mu;
    Store<V> values;
    Store<std::function<F()>> funcs;

    // Runs `change` on the named value, created as `V{}` first when absent; under the lock.
    template <class Change>
    void Update(std::string_view name, Change&& change) {
      std::lock_guard lock(mu);
      auto it = values.find(name);
      if (it == values.end()) it = values.emplace(std::string(name), V{}).first;
      change(it->second);
    }
    void Remove(std::string_view name) {
      std::lock_guard lock(mu);
      if (auto it = values.find(name); it != values.end()) values.erase(it);
    }
    void SetFunc(std::string_view name, std::function<F()> fn) {
      std::lock_guard lock(mu);
      funcs[std::string(name)] = std::move(fn);
    }
    void RemoveFunc(std::string_view name) {
      std::lock_guard lock(mu);
      if (auto it = funcs.find(name); it != funcs.end()) funcs.erase(it);
    }
    // The values (handed over whole and replaced by an empty store when `reset`), then the
    // functions' results over them.
    Store<V> Snap(bool reset) {
      std::lock_guard lock(mu);
      Store<V> out = reset ? std::exchange(values, {}) : values;
      for (const auto& [name, fn] : funcs)
        out[name] = V(fn());
      return out;
    }
  };

  struct Snapshot {
    Store<std::uint64_t> counters;
    Store<Gauge> gauges;
    std::vector<std::pair<std::string, loglinear::Histogram>> histograms;
    Store<std::string> text;
  };

  Snapshot TakeSnapshot();
  std::vector<std::pair<std::string, loglinear::Histogram>> SnapHistograms();
  std::pair<std::vector<checkmgr::CheckBundleMetric>, Metrics> PackageMetrics();
  void Submit(const Metrics& m, const std::vector<checkmgr::CheckBundleMetric>& new_metrics);
  // Count of metrics the trap accepted (-1: unknown) and the failure.
  std::pair<std::int64_t, Error> TrapCall(const std::string& payload);
  // Runs `record` on the named histogram (created on first use) under the store's and the
  // histogram's locks, as the snapshot takes them: a copy-and-reset never splits a recording.
  template <class Record>
  void WithHistogram(std::string_view name, Record&& record);
  void FlushLoop();

  std::shared_ptr<Logger> log_;
  bool debug_ = false;
  bool reset_counters_ = true;
  bool reset_gauges_ = true;
  bool reset_histograms_ = true;
  bool reset_text_ = true;
  std::chrono::nanoseconds flush_interval_{0};
  TransportTimeouts timeouts_;

  // Set while one packaging runs; another one meanwhile returns at once.
  std::atomic<bool> flushing_{false};

  std::unique_ptr<checkmgr::CheckManager> check_;

  Kind<std::uint64_t, std::uint64_t> counters_;
  Kind<Gauge, std::int64_t> gauges_;
  Kind<std::string, std::string> text_;
  std::mutex hm_;
  Store<std::shared_ptr<Histogram>> histograms_;

  // Lifetime of the registry: ends in the destructor, which stops the flush task and cuts short a
  // submission's waits and transfers.
  core::Context life_;
  core::CancelFunc stop_;
  std::thread flusher_;
};

}  // namespace quorvantmetrics
