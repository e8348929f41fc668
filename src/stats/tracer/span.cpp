/*
 * Gathers a span's name, tags, baggage and logs while it runs and gives the span to the tracer's
 * recorder on the first finish. State that changes is guarded by mu_, which is not recursive, so
 * Trimmed and AppendLog take no lock and rely on the caller's. Log calls build their fields first,
 * then pass through AddLog to AppendLog, which may overwrite records in a ring that
 * FinishWithOptions later puts in order. LiveSpanContext reads the context through copies taken
 * under the same mutex.
 */
#include "src/stats/tracer/span.hpp"

#include <algorithm>
#include <chrono>

#include "src/stats/tracer/values.hpp"

namespace glimpsor::stats::tracer {
namespace {

using Fields = std::vector<opentracing::LogRecord::Field>;

// Copies the keys into strings, because the views passed to a log call need not outlive it while
// the record does.
template <class Seq>
Fields OwnFields(const Seq& fields) {
  Fields out;
  out.reserve(fields.size());
  for (const auto& [k, v] : fields)
    out.emplace_back(std::string(k), OwnValue(v));
  return out;
}

// A default-constructed time is the clock's epoch, so a record cannot be stamped with exactly that
// instant through Log.
opentracing::SystemTime NowIfZero(opentracing::SystemTime t) {
  return t == opentracing::SystemTime() ? opentracing::SystemClock::now() : t;
}

}  // namespace

void LiveSpanContext::ForeachBaggageItem(
    std::function<bool(const std::string& key, const std::string& value)> f) const {
  // The dictionary is never changed in place, so it can be walked without the span's lock (and
  // `f` may use the span).
  Snapshot().ForeachBaggageItem(std::move(f));
}

// The clone is a plain context frozen at this moment; later baggage or sampling changes on the
// span do not reach it.
std::unique_ptr<opentracing::SpanContext> LiveSpanContext::Clone() const noexcept {
  return std::make_unique<tracer::SpanContext>(Snapshot());
}

std::string LiveSpanContext::ToTraceID() const noexcept {
  return Snapshot().ToTraceID();
}
std::string LiveSpanContext::ToSpanID() const noexcept {
  return Snapshot().ToSpanID();
}

// The copy shares the baggage dictionary by pointer, so the lock is held only briefly. Must not be
// called with mu_ already held.
tracer::SpanContext LiveSpanContext::Snapshot() const {
  std::lock_guard lock(span_.mu_);
  return span_.raw_.Context;
}

SpanImpl::SpanImpl(std::shared_ptr<const Tracer> tracer, tracer::SpanContext ctx,
                   std::string operation, opentracing::SystemTime start,
                   opentracing::SteadyTime start_steady,
                   std::map<std::string, opentracing::Value> tags)
    : tracer_(std::move(tracer)) {
  raw_.ParentSpanID = ctx.ParentSpanID;
  raw_.Context = std::move(ctx);
  raw_.Operation = std::move(operation);
  raw_.Start = start;
  raw_.StartSteady = start_steady;
  raw_.Tags = std::move(tags);
}

// An unsampled span under TrimUnsampledSpans ignores new tags, baggage and logs; its name can
// still change and it is still handed to the recorder.
bool SpanImpl::Trimmed() const {
  return !raw_.Context.Sampled && tracer_->options().TrimUnsampledSpans;
}

bool SpanImpl::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::string SpanImpl::Operation() const {
  std::lock_guard lock(mu_);
  return raw_.Operation;
}

void SpanImpl::SetOperationName(opentracing::string_view name) noexcept {
  std::lock_guard lock(mu_);
  raw_.Operation = std::string(name);
}

void SpanImpl::SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept {
  std::lock_guard lock(mu_);
  // An unsigned sampling priority that fits 16 bits decides sampling and is not kept as a tag.
  if (key == "sampling.priority" && value.is<std::uint64_t>() &&
      value.get<std::uint64_t>() <= 0xffff) {
    // Handled before the Trimmed check, so a trimmed span can be switched back on: 1 samples it, 0
    // stops sampling, and 70000 falls through to be kept as an ordinary tag.
    raw_.Context.Sampled = value.get<std::uint64_t>() != 0;
    return;
  }
  if (Trimmed()) return;
  // Tags need both locks, taken in the order mu_ then raw_.Mu; a reader holding only raw_.Mu is
  // thereby kept out during the write.
  std::unique_lock raw_lock(raw_.Mu);
  raw_.Tags[std::string(key)] = OwnValue(value);
}

void SpanImpl::SetBaggageItem(opentracing::string_view key,
                              opentracing::string_view value) noexcept {
  std::lock_guard lock(mu_);
  if (Trimmed()) return;
  // Swaps in a context with a new dictionary, so snapshots taken earlier keep the old items.
  raw_.Context = raw_.Context.WithBaggageItem(std::string_view(key.data(), key.size()),
                                              std::string_view(value.data(), value.size()));
}

// An absent key and a key with an empty value both give an empty string.
std::string SpanImpl::BaggageItem(opentracing::string_view key) const noexcept {
  std::lock_guard lock(mu_);
  if (!raw_.Context.Baggage) return {};
  auto it = raw_.Context.Baggage->find(std::string(key));
  return it == raw_.Context.Baggage->end() ? std::string() : it->second;
}

void SpanImpl::AppendLog(opentracing::LogRecord rec) {
  const Options& o = tracer_->options();
  if (Trimmed() || o.DropAllLogs) return;
  // A limit of zero or less means no limit, and then nothing is ever overwritten.
  const auto max = static_cast<std::size_t>(std::max(o.MaxLogsPerSpan, 0));
  if (max == 0 || raw_.Logs.size() < max) {
    raw_.Logs.push_back(std::move(rec));
    return;
  }
  // Full: the oldest numOld records stay, the rest of the positions form a ring.
  const std::size_t num_old = (max - 1) / 2;
  // With max 10, positions 0 to 3 are fixed and 4 to 9 form the ring. Records 10, 11 and 12
  // (counting from 0) overwrite positions 4, 5 and 6, leaving num_dropped_logs_ at 3.
  const std::size_t num_new = max - num_old;
  raw_.Logs[num_old + static_cast<std::size_t>(num_dropped_logs_) % num_new] = std::move(rec);
  ++num_dropped_logs_;
}

void SpanImpl::AddLog(opentracing::SystemTime timestamp, Fields fields) {
  std::lock_guard lock(mu_);
  AppendLog({timestamp, std::move(fields)});
}

void SpanImpl::Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
                       fields) noexcept {
  AddLog(opentracing::SystemClock::now(), OwnFields(fields));
}

void SpanImpl::Log(opentracing::SystemTime timestamp,
                   std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>
                       fields) noexcept {
  AddLog(NowIfZero(timestamp), OwnFields(fields));
}

void SpanImpl::Log(
    opentracing::SystemTime timestamp,
    const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields) noexcept {
  AddLog(NowIfZero(timestamp), OwnFields(fields));
}

void SpanImpl::LogEvent(std::string_view event) noexcept {
  Fields f;
  f.emplace_back("event", std::string(event));
  AddLog(opentracing::SystemClock::now(), std::move(f));
}

void SpanImpl::LogEventWithPayload(std::string_view event,
                                   const opentracing::Value& payload) noexcept {
  Fields f;
  f.emplace_back("event", std::string(event));
  f.emplace_back("payload", OwnValue(payload));
  AddLog(opentracing::SystemClock::now(), std::move(f));
}

// Takes key, value, key, value. A bad list is not thrown away silently: one record describing the
// problem replaces all its fields, including pairs already read. An empty list logs a record
// without fields.
void SpanImpl::LogKV(std::initializer_list<opentracing::Value> alternating) noexcept {
  Fields f;
  std::string problem;
  if (alternating.size() % 2 != 0) {
    problem = "odd number of log arguments: " + std::to_string(alternating.size());
  } else {
    const opentracing::Value* key = nullptr;
    std::size_t pair = 0;
    for (const opentracing::Value& v : alternating) {
      if (key == nullptr) {
        key = &v;
        continue;
      }
      auto text = TextOf(*key);
      if (!text) {
        problem = "log key of pair " + std::to_string(pair) + " is not text";
        break;
      }
      f.emplace_back(std::string(*text), OwnValue(v));
      key = nullptr;
      ++pair;
    }
  }
  if (!problem.empty()) {
    f.clear();
    f.emplace_back("error", std::move(problem));
    f.emplace_back("function", std::string("LogKV"));
  }
  AddLog(opentracing::SystemClock::now(), std::move(f));
}

void SpanImpl::FinishWithOptions(const opentracing::FinishSpanOptions& opts) noexcept {
  // The duration comes from the monotonic clock, computed before taking the lock.
  const opentracing::SteadyTime finish = opts.finish_steady_timestamp == opentracing::SteadyTime()
                                             ? opentracing::SteadyClock::now()
                                             : opts.finish_steady_timestamp;
  // StartSteady is set only in the constructor, so it can be read unlocked, and time spent waiting
  // for the mutex is not counted.
  const std::int64_t duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(finish - raw_.StartSteady).count();

  std::lock_guard lock(mu_);
  if (finished_) return;  // a span is recorded once
  finished_ = true;
  // These records obey the same trimming and limit as earlier ones, so they must be added before
  // the ring is straightened.
  for (const auto& rec : opts.log_records)
    AppendLog({rec.timestamp, OwnFields(rec.fields)});

  if (num_dropped_logs_ > 0) {
    // Put the ring in order of arrival, then mark where records were dropped.
    auto& logs = raw_.Logs;
    // Records are overwritten only when the list is full, so n equals the limit and the split
    // matches the one in AppendLog.
    const std::size_t n = logs.size();
    const std::size_t num_old = (n - 1) / 2;
    const std::size_t num_new = n - num_old;
    const std::size_t shift = static_cast<std::size_t>(num_dropped_logs_) % num_new;
    // Continuing the example, a shift of 3 turns ring records 10, 11, 12, 7, 8, 9 into 7 to 12.
    std::rotate(logs.begin() + static_cast<std::ptrdiff_t>(num_old),
                logs.begin() + static_cast<std::ptrdiff_t>(num_old + shift), logs.end());
    Fields marker;
    marker.emplace_back("event", std::string("dropped Span logs"));
    // The marker takes the place of the oldest ring record, which is lost too: records 4 to 7 are
    // gone, so 3 becomes 4.
    marker.emplace_back("dropped_log_count", num_dropped_logs_ + 1);
    marker.emplace_back("component", std::string("basictracer"));
    logs[num_old] = opentracing::LogRecord{logs[num_old].timestamp, std::move(marker)};
  }
  raw_.Duration = duration;

  // Runs last, once logs and duration are final, and with mu_ held: the recorder must not lock
  // this span on the calling thread. shared_from_this needs the span to be owned by a shared_ptr.
  if (const auto& rec = tracer_->options().Recorder) rec->RecordSpan(shared_from_this());
}

SpanHandle::~SpanHandle() {
  // A finish slipping in between the two calls does no harm, since FinishWithOptions checks
  // finished_ again under the lock.
  if (!impl_->Finished()) impl_->Finish();
}

}  // namespace glimpsor::stats::tracer
