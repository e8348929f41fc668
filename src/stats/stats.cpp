/*
 * Builds the telemetry facade and records metrics into two registries. New puts together the host
 * name, span recorder, tracer and Stats, and the facade then hands them out under a shared lock. A
 * recording made through Stats goes to both registries, while FlushMetrics reads just one of them.
 * Both registries log through one adapter onto the service logger.
 */
#include "src/stats/stats.hpp"

#include "lib/core/host.hpp"
#include "src/config/config.hpp"

namespace glimpsor::stats {
namespace {

// The logger must not be null, since Print calls it without a check.
class LogAdapter : public quorvantmetrics::Logger {
 public:
  explicit LogAdapter(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}
  void Print(std::string_view message) override {
    // Drops every trailing newline, so "a\n\n" is logged as "a" and a message of newlines alone as
    // empty text.
    while (!message.empty() && message.back() == '\n')
      message.remove_suffix(1);
    // The message is an argument and not the format, so braces inside it are printed as they are.
    log_->Printf("{}", message);
  }

 private:
  std::shared_ptr<logger::Logger> log_;
};

class Facade : public Telemetry {
 public:
  Facade(std::string host, std::shared_ptr<tracer::Tracer> tracer,
         std::shared_ptr<stats::Stats> stats, std::shared_ptr<tracer::RillRecorder> rec)
      : host_(std::move(host)),
        tracer_(std::move(tracer)),
        stats_(std::move(stats)),
        trace_rec_(std::move(rec)) {}

  // Takes the lock exclusively, so it waits for running getters and holds back new ones until the
  // recorder has closed. Stats and Tracer still return their objects afterwards.
  void Close() override {
    std::unique_lock lock(mu_);
    if (trace_rec_) trace_rec_->Close();
  }
  std::string Host() override {
    std::shared_lock lock(mu_);
    return host_;
  }
  std::string Metric(std::string_view metric, std::string_view kind,
                     std::string_view operation) override {
    // Host takes and releases the shared lock itself, so none is held while the name is built.
    std::string host = Host();
    std::string name;
    // The fixed text takes 63 characters (45 + 6 + 11 + 1), so 64 spare bytes let the whole name
    // fit without growing the string again.
    name.reserve(metric.size() + host.size() + kind.size() + operation.size() + 64);
    name.append(metric)
        .append("|ST[component:glimpsor,service:glimpsor,host:")
        .append(host)
        .append(",kind:")
        .append(kind)
        .append(",operation:")
        .append(operation)
        .append("]");
    return name;
  }
  std::shared_ptr<Recorder> Stats() override {
    std::shared_lock lock(mu_);
    return stats_;
  }
  std::shared_ptr<opentracing::Tracer> Tracer() override {
    std::shared_lock lock(mu_);
    return tracer_;
  }

 private:
  std::shared_mutex mu_;
  std::string host_;
  std::shared_ptr<tracer::Tracer> tracer_;
  std::shared_ptr<stats::Stats> stats_;
  std::shared_ptr<tracer::RillRecorder> trace_rec_;
};

quorvantmetrics::Config RegistryConfig(const std::shared_ptr<quorvantmetrics::Logger>& log,
                                       bool debug, bool reset, std::string interval,
                                       std::string url) {
  quorvantmetrics::Config cfg;
  cfg.Debug = debug;
  cfg.Log = log;
  cfg.Interval = std::move(interval);
  // The config takes these switches as text. One value goes to all four, so the metric kinds reset
  // or persist together.
  std::string flag = reset ? "true" : "false";
  cfg.ResetCounters = cfg.ResetGauges = cfg.ResetHistograms = cfg.ResetText = flag;
  cfg.CheckManager.Check.SubmissionURL = std::move(url);
  return cfg;
}

}  // namespace

std::shared_ptr<quorvantmetrics::Logger> RegistryLog(std::shared_ptr<logger::Logger> log) {
  return std::make_shared<LogAdapter>(std::move(log));
}

// Every recording goes to All first, then to Since.
void Stats::Increment(const std::string& name) {
  Add(name, 1);
}
void Stats::Add(const std::string& name, std::uint64_t n) {
  All->Add(name, n);
  Since->Add(name, n);
}
void Stats::Set(const std::string& name, std::uint64_t n) {
  All->Set(name, n);
  Since->Set(name, n);
}
void Stats::SetGauge(const std::string& name, quorvantmetrics::Gauge v) {
  All->SetGauge(name, v);
  Since->SetGauge(name, v);
}
void Stats::RecordValue(const std::string& name, double v) {
  // A plain value is kept as a histogram sample.
  SetHistogramValue(name, v);
}
void Stats::SetHistogramValue(const std::string& name, double v) {
  All->SetHistogramValue(name, v);
  Since->SetHistogramValue(name, v);
}
void Stats::RecordDuration(const std::string& name, std::chrono::nanoseconds d) {
  All->SetHistogramDuration(name, d);
  Since->SetHistogramDuration(name, d);
}
void Stats::SetText(const std::string& name, const std::string& text) {
  All->SetTextValue(name, text);
  Since->SetTextValue(name, text);
}
bool Stats::Ready() {
  // Since is not asked while All is not ready.
  return All->Check().IsReady() && Since->Check().IsReady();
}
std::optional<core::Json> Stats::FlushMetrics(bool all) {
  // Only the chosen registry is flushed, so reading the cumulative figures leaves what Since has
  // gathered in place.
  return quorvantmetrics::ToJSON((all ? All : Since)->FlushMetrics());
}

errors::Result<std::shared_ptr<Stats>> NewStats(const config::Settings& settings,
                                                std::shared_ptr<logger::Logger> log) {
  auto sink = RegistryLog(std::move(log));
  auto all_cfg = RegistryConfig(sink, settings.stats_debug, false, settings.stats_interval,
                                settings.stats_submission_url);
  auto [all, all_err] = quorvantmetrics::New(&all_cfg);
  if (all_err) {
    return errors::Wrap(errors::Plain(*all_err), errors::ErrStats,
                        "unable to create all telemetry recorder");
  }
  // Takes neither the interval nor the submission URL from the settings: a submission on a timer
  // would flush this registry and take counts away from its next reader.
  auto since_cfg = RegistryConfig(sink, settings.stats_debug, true, "0", "none");
  auto [since, since_err] = quorvantmetrics::New(&since_cfg);
  if (since_err) {
    return errors::Wrap(errors::Plain(*since_err), errors::ErrStats,
                        "unable to create reset telemetry recorder");
  }
  return std::make_shared<Stats>(std::move(all), std::move(since));
}

errors::Result<std::shared_ptr<Telemetry>> New(const config::Settings& settings,
                                               const std::shared_ptr<logger::Logger>& log,
                                               std::shared_ptr<logger::RillPublisher> publisher) {
  std::string host = core::HostName();
  // Metric names carry a host tag in any case, so a host without a name gets a fixed one.
  if (host.empty()) host = "unknown";
  auto rec = tracer::NewRillRecorder(settings, log, std::move(publisher));
  // The tracer and the facade share the recorder; the facade needs its own pointer so that Close
  // can reach it.
  auto tr = tracer::New(rec);
  auto st = NewStats(settings, log);
  if (!st) {
    // No facade will exist to close the recorder, so it is closed here before the failure is
    // returned.
    rec->Close();
    return errors::Wrap(st.Failure(), errors::ErrStats, "unable to create stats recorder");
  }
  return std::shared_ptr<Telemetry>(
      std::make_shared<Facade>(std::move(host), std::move(tr), std::move(*st), std::move(rec)));
}

}  // namespace glimpsor::stats
