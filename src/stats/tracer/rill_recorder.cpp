#include "src/stats/tracer/rill_recorder.hpp"

#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/stats/tracer/span.hpp"
#include "src/stats/tracer/zipkin.hpp"

namespace glimpsor::stats::tracer {

struct RillRecorder::State {
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<logger::RillPublisher> rill;
  core::Chan<std::shared_ptr<Span>> ch{SpanChanLen};
  bool has_workers = false;
};

namespace {

bool IsOwnSpan(const Span* span) {
  return dynamic_cast<const SpanImpl*>(span) != nullptr ||
         dynamic_cast<const SpanHandle*>(span) != nullptr;
}

// What the failure log says about a span.
core::Json Describe(const zipkin::Span& s) {
  return core::Json{{"name", s.Name}, {"trace_id", FormatID(s.TraceID)}, {"id", FormatID(s.ID)}};
}

}  // namespace

errors::Result<std::string> EncodeZipkinThrift(const zipkin::Span& span) {
  if (std::optional<std::string> bytes = zipkin::EncodeBinary(span)) return std::move(*bytes);
  return errors::Plain("zipkincore::Span: a text, byte list or list is longer than 2147483647");
}

RillRecorder::RillRecorder(std::shared_ptr<logger::Logger> log,
                           std::shared_ptr<logger::RillPublisher> rill, std::int64_t workers,
                           std::chrono::nanoseconds close_limit)
    : state_(std::make_shared<State>()), close_limit_(close_limit) {
  state_->log = std::move(log);
  state_->rill = std::move(rill);
  state_->has_workers = workers > 0;
  if (workers > 0) {
    workers_.Start(static_cast<std::size_t>(workers),
                   [st = state_](const core::Context& ctx) { RunWorker(st, ctx); });
  }
}

// The last reference can be dropped by a worker itself (through the spans it holds); the group
// then detaches that worker, which keeps the shared state alive and ends on its own once cancelled.
RillRecorder::~RillRecorder() {
  // May run on a worker thread (the last span can hold the last reference): no waiting here.
  Drop();
}

void RillRecorder::RecordSpan(std::shared_ptr<Span> span) {
  if (!state_->has_workers) return;  // nothing would ever take it off the queue
  state_->ch.Send(core::Context::Background(), std::move(span));
}

void RillRecorder::Close() {
  // Spans already queued are still published: the workers empty the closed queue (publishing
  // never waits for the broker), within the shutdown time. What is left then is dropped, and said.
  state_->ch.Close();
  auto [ctx, cancel] = core::Context::WithTimeout(
      core::Context::Background(), std::chrono::duration_cast<core::Clock::duration>(close_limit_));
  bool drained = workers_.Wait(ctx);
  cancel();
  std::shared_ptr<logger::Logger> log = state_->log;
  std::size_t dropped = Drop();
  if (!drained && dropped > 0 && log) {
    log->Printf("span queue: {} spans dropped", dropped);
  }
}

std::size_t RillRecorder::Drop() {
  // Declared first so it is destroyed last: dropping the spans can release the last reference to
  // this recorder (span -> tracer -> recorder), so nothing may touch members after that.
  std::vector<std::shared_ptr<Span>> dropped;
  workers_.Cancel();
  state_->ch.Close();
  while (auto s = state_->ch.TryRecv())
    dropped.push_back(std::move(*s));
  return dropped.size();
}

void RillRecorder::Worker(const core::Context& ctx) {
  RunWorker(state_, ctx);
}

void RillRecorder::RunWorker(const std::shared_ptr<State>& st, const core::Context& ctx) {
  decltype(st->ch)::Receiver rx(st->ch, logger::kPublishLinger);
  for (;;) {
    std::optional<std::shared_ptr<Span>> next = rx.Recv(ctx);
    if (!next) return;  // cancelled, or closed and drained
    const std::shared_ptr<Span>& span = *next;
    if (!IsOwnSpan(span.get())) {
      if (st->log) {
        st->log->Write(
            ctx, logger::LvlError,
            errors::Share(errors::New(errors::ErrTrace, "attempt to record invalid span type")),
            core::Json{{"span", nullptr}}, "invalid span type");
      }
      continue;
    }
    std::optional<zipkin::Span> rec = BuildZipkinThrift(span.get());
    if (!rec) continue;
    errors::Result<std::string> payload = EncodeZipkinThrift(*rec);
    if (!payload) {
      if (st->log) {
        st->log->Write(ctx, logger::LvlError, payload.Failure(),
                       core::Json{{"span", Describe(*rec)}}, "unable to write thrift encoding");
      }
      continue;
    }
    if (st->rill) {
      st->rill->Pub(core::Context::Background(), "logging",
                    "zipkin.thrift." + FormatID(rec->TraceID), std::move(*payload));
    }
  }
}

std::shared_ptr<RillRecorder> NewRillRecorder(const config::Settings& settings,
                                              std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<logger::RillPublisher> rill) {
  return std::make_shared<RillRecorder>(std::move(log), std::move(rill), settings.trace_workers,
                                        settings.shutdown_timeout);
}

}  // namespace glimpsor::stats::tracer
