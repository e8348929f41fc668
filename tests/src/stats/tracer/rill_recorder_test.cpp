#include "src/stats/tracer/rill_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "src/config/config.hpp"
#include "src/stats/tracer/propagation.hpp"
#include "src/stats/tracer/span.hpp"
#include "tests/src/stats/tracer/support.hpp"
#include "tests/support/testing/log_sink.hpp"
#include "tests/support/testing/publisher.hpp"
#include "tests/support/testing/wire_decoder.hpp"

namespace tr = glimpsor::stats::tracer;
namespace wire = glimpsor::testing::wire;
namespace logger = glimpsor::logger;
namespace core = core;
using glimpsor::testing::MemorySink;
using glimpsor::testing::RecordingPublisher;
using namespace std::chrono_literals;

namespace {

constexpr auto kEventually = 30s;  // generous: the machine may be loaded

// A span of another implementation.
class ForeignSpan : public tr::Span {
 public:
  void FinishWithOptions(const opentracing::FinishSpanOptions&) noexcept override {}
  void SetOperationName(opentracing::string_view) noexcept override {}
  void SetTag(opentracing::string_view, const opentracing::Value&) noexcept override {}
  void SetBaggageItem(opentracing::string_view, opentracing::string_view) noexcept override {}
  std::string BaggageItem(opentracing::string_view) const noexcept override { return {}; }
  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>) noexcept
      override {}
  void Log(opentracing::SystemTime,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>>) noexcept
      override {}
  void Log(opentracing::SystemTime,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>&) noexcept
      override {}
  void LogEvent(std::string_view) noexcept override {}
  void LogEventWithPayload(std::string_view, const opentracing::Value&) noexcept override {}
  void LogKV(std::initializer_list<opentracing::Value>) noexcept override {}
  const opentracing::SpanContext& context() const noexcept override { return ctx_; }
  const opentracing::Tracer& tracer() const noexcept override {
    static const auto t = tr::New(nullptr);
    return *t;
  }
  std::string Operation() const override { return "foreign"; }
  opentracing::SystemTime Start() const override { return {}; }

 private:
  tr::SpanContext ctx_;
};

// Starts a span in trace `trace` (base 16) as a child of span `parent`.
std::unique_ptr<opentracing::Span> ChildSpan(const tr::Tracer& t, const std::string& trace,
                                             const std::string& parent, const char* op) {
  std::map<std::string, std::string> m = {{"x-b3-traceid", trace},
                                          {"x-b3-spanid", parent},
                                          {"x-b3-parentspanid", "0"},
                                          {"x-b3-sampled", "1"}};
  auto ctx = t.Extract(tr::TextMapCarrier(m));
  EXPECT_TRUE(ctx);
  return t.StartSpan(op, {opentracing::ChildOf(ctx->get())});
}

}  // namespace

TEST(RillRecorder, PublishesEncodedSpansOnTheTraceRoute) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto rec = std::make_shared<tr::RillRecorder>(nullptr, pub, 2);
  auto t = tr::New(rec);
  auto span = ChildSpan(*t, "ff", "abc", "image");
  span->SetTag("component", "glimpsor");
  span->SetTag("error", true);
  span->Finish();

  auto msgs = pub->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].exchange, "logging");
  EXPECT_EQ(msgs[0].route, "zipkin.thrift.ff");
  EXPECT_FALSE(msgs[0].ctx_has_deadline);
  // The payload is exactly one Span struct: the reader refuses trailing bytes.
  wire::Struct d = wire::DecodeStruct(msgs[0].payload);
  EXPECT_EQ(d.at(1).Int(), 255);
  EXPECT_EQ(d.at(3).Str(), "image");
  EXPECT_EQ(d.at(5).Int(), 0xabc);
  const auto& bins = d.at(8).Lst().items;
  ASSERT_EQ(bins.size(), 3u);
  EXPECT_EQ(bins[0].Rec().at(1).Str(), "lc");
  rec->Close();
}

TEST(RillRecorder, NegativeTraceIdsKeepTheirSignInTheRoute) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto rec = std::make_shared<tr::RillRecorder>(nullptr, pub, 1);
  auto t = tr::New(rec);
  ChildSpan(*t, "-1a", "1", "x")->Finish();
  auto msgs = pub->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].route, "zipkin.thrift.-1a");
}

TEST(RillRecorder, ForeignSpansAreLoggedAndSkipped) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  auto pub = std::make_shared<RecordingPublisher>();
  auto rec = std::make_shared<tr::RillRecorder>(log, pub, 1);
  rec->RecordSpan(std::make_shared<ForeignSpan>());
  tr::New(rec)->StartSpan("after")->Finish();  // the worker goes on with the next span
  auto msgs = pub->WaitFor(1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(wire::DecodeStruct(msgs[0].payload).at(3).Str(), "after");
  const std::string text = sink->Text();
  EXPECT_NE(text.find("[ERROR] invalid span type"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("code":{"name":"Trace","status":500})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"attempt to record invalid span type")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"span":null})"), std::string::npos) << text;
  rec->Close();
}

TEST(RillRecorder, WithoutPublisherNothingIsSentOrLogged) {
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  auto rec = std::make_shared<tr::RillRecorder>(log, nullptr, 2);
  auto t = tr::New(rec);
  for (int i = 0; i < 10; ++i)
    t->StartSpan("s")->Finish();
  rec->Close();
  EXPECT_EQ(sink->Text(), "");
}

TEST(RillRecorder, WithoutWorkersFinishingNeverWaits) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto rec = std::make_shared<tr::RillRecorder>(nullptr, pub, 0);
  auto t = tr::New(rec);
  // More than the queue holds: with nothing draining it this would wait for ever if queued.
  auto done = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < tr::SpanChanLen + 100; ++i)
      t->StartSpan("s")->Finish();
  });
  ASSERT_EQ(done.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(pub->Count(), 0u);

  // The worker count comes from GLIMPSOR_TRACE_WORKERS; a negative one reads as none.
  glimpsor::config::Settings settings;
  settings.trace_workers = 0;
  auto from_settings = tr::NewRillRecorder(settings, nullptr, pub);
  auto t2 = tr::New(from_settings);
  for (std::size_t i = 0; i < tr::SpanChanLen + 1; ++i)
    t2->StartSpan("s")->Finish();
  EXPECT_EQ(pub->Count(), 0u);
}

TEST(RillRecorder, FullQueueMakesFinishingWaitUntilRoomOrClose) {
  auto pub = std::make_shared<RecordingPublisher>();
  pub->Hold(true);  // the one worker gets stuck publishing its first span
  auto rec = std::make_shared<tr::RillRecorder>(nullptr, pub, 1);
  auto t = tr::New(rec);
  std::atomic<std::size_t> finished{0};
  // One span held by the worker plus a full queue; the next finish has to wait.
  const std::size_t fits = tr::SpanChanLen + 1;
  auto producer = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < fits + 1; ++i) {
      t->StartSpan("s")->Finish();
      ++finished;
    }
  });
  // The producer gets exactly that far, then waits for room that does not come.
  const auto limit = std::chrono::steady_clock::now() + kEventually;
  while (finished.load() < fits && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(finished.load(), fits);
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(finished.load(), fits);

  // Closing releases the waiting finisher; its span is dropped, as are the queued ones.
  rec->Close();
  ASSERT_EQ(producer.wait_for(kEventually), std::future_status::ready);
  EXPECT_EQ(finished.load(), fits + 1);
  t->StartSpan("after close")->Finish();  // dropped, does not wait
  pub->Hold(false);
  rec.reset();                  // joins the worker
  EXPECT_LE(pub->Count(), 2u);  // the span it held, perhaps one more taken before it saw Close
}

TEST(RillRecorder, ConcurrentFinishingPublishesEverySpanOnce) {
  auto pub = std::make_shared<RecordingPublisher>();
  auto rec = std::make_shared<tr::RillRecorder>(nullptr, pub, 4);
  auto t = tr::New(rec);
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> threads;
  std::mutex ids_mu;
  std::set<std::int64_t> ids;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; ++j) {
        auto span = t->StartSpan("op" + std::to_string(i));
        span->SetTag("j", j);
        span->Log({{"event", "work"}});
        std::int64_t id = glimpsor::testing::Ctx(*span).SpanID;
        span->Finish();
        // The request code may still touch the span while a worker builds it.
        span->SetTag("late", true);
        span->SetBaggageItem("b", "c");
        std::lock_guard lock(ids_mu);
        ids.insert(id);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  auto msgs = pub->WaitFor(kThreads * kPerThread);
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::int64_t> published;
  for (const auto& m : msgs) {
    wire::Struct d = wire::DecodeStruct(m.payload);
    EXPECT_EQ(m.route, "zipkin.thrift." + tr::FormatID(d.at(1).Int()));
    EXPECT_EQ(d.at(6).Lst().items.size(), 1u);
    published.insert(d.at(4).Int());
  }
  EXPECT_EQ(published, ids);
  rec->Close();
}

TEST(RillRecorder, DroppingTheLastReferenceFromAWorkerIsSafe) {
  // The recorder is owned only through the tracer, which is owned only by the spans: the last span
  // a worker handles releases the recorder on that worker's own thread.
  auto pub = std::make_shared<RecordingPublisher>();
  {
    auto t = tr::New(std::make_shared<tr::RillRecorder>(nullptr, pub, 2));
    for (int i = 0; i < 50; ++i)
      t->StartSpan("s")->Finish();
  }
  EXPECT_EQ(pub->WaitFor(50).size(), 50u);
}
