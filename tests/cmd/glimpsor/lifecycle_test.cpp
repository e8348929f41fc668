// The process lifecycle with a stand-in server: which stop path each outcome takes, what is
// returned, and what is logged.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cmd/glimpsor/lifecycle.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::cmd {
namespace {

// Termination signals stay pending until the lifecycle subscribes, in every thread of this test.
const bool kHeld = (HoldTerminationSignals(), true);

// Serves until stopped, or fails at once with `failure`.
class StandIn : public Server {
 public:
  // A non-null `failure` wins over `block`; with neither a failure nor blocking, Serve returns
  // success at once.
  explicit StandIn(errors::Err failure = nullptr, bool block = true)
      : failure_(std::move(failure)), block_(block) {}

  errors::Status Serve() override {
    std::unique_lock lock(mu_);
    // Counted before the outcome is chosen, so a run that fails at once still shows as one serve.
    ++serves;
    cv_.notify_all();
    if (failure_) return failure_;
    if (!block_) return {};
    // The wait releases mu_, which lets Stop take it from another thread. Because the predicate is
    // checked first, a stop that came before Serve makes it return without sleeping.
    cv_.wait(lock, [&] { return stopped_; });
    return {};
  }
  // Both stop paths end a blocked Serve in the same way; only the counter tells a test which one
  // the lifecycle took.
  void Shutdown(const core::Context&) override { Stop(shutdowns); }
  void Close() override { Stop(closes); }

  // Returns false if Serve has not been entered within 60 seconds, so a stuck lifecycle fails the
  // test instead of hanging it.
  bool WaitServing() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return serves > 0; });
  }

  // Changed under mu_, but the tests read them without it, and only after the lifecycle's Serve
  // has returned.
  int serves = 0, shutdowns = 0, closes = 0;

 private:
  void Stop(int& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    stopped_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  errors::Err failure_;
  bool block_;
};

constexpr std::chrono::milliseconds kShort{10};

TEST(Lifecycle, AServeFailureClosesTheServerAndIsReturned) {
  auto failure = errors::Plain("boom");
  auto srv = std::make_shared<StandIn>(failure);
  EXPECT_EQ(Serve(srv, kShort).Failure(), failure);
  EXPECT_EQ(srv->serves, 1);
  EXPECT_EQ(srv->closes, 1);
  EXPECT_EQ(srv->shutdowns, 0);
}

TEST(Lifecycle, ServingThatEndsWithoutAnErrorStopsNothing) {
  auto srv = std::make_shared<StandIn>(nullptr, false);
  EXPECT_TRUE(Serve(srv, kShort));
  EXPECT_EQ(srv->serves, 1);
  EXPECT_EQ(srv->closes + srv->shutdowns, 0);
}

TEST(Lifecycle, ASignalDuringTheDelayShutsDownWithoutServing) {
  auto srv = std::make_shared<StandIn>();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // pending until the lifecycle subscribes
  // The long delay proves that the signal cuts it short: waiting it out would take five minutes
  // and leave `serves` at 1.
  EXPECT_TRUE(Serve(srv, std::chrono::minutes(5)));
  EXPECT_EQ(srv->shutdowns, 1);
  EXPECT_EQ(srv->closes, 0);
  EXPECT_EQ(srv->serves, 0);
}

TEST(Lifecycle, ASignalWhileServingShutsDown) {
  auto srv = std::make_shared<StandIn>();
  auto done = std::async(std::launch::async, [&] { return Serve(srv, kShort); });
  // Without this wait the signal could arrive during the 10 ms delay and exercise the path of the
  // previous test, where Serve is never entered.
  ASSERT_TRUE(srv->WaitServing());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(srv->shutdowns, 1);
  EXPECT_EQ(srv->closes, 0);
}

TEST(Lifecycle, RunLogsTheFailureByKind) {
  // The address-in-use failure is told apart by its type, wherever it sits in the chain.
  errors::Err in_use = std::make_shared<const errors::AddressInUseError>(
      "listen tcp :15080: bind: address already in use");
  // The first and third cases carry the same address-in-use text, but only the first has the typed
  // error in its chain, so matching on the message would wrongly turn the third into a warning.
  struct Case {
    errors::Err failure;
    std::string line;
  } cases[] = {
      {errors::Share(errors::Wrap(in_use, errors::ErrServer, "unable to listen")),
       "[WARN ] service is already listening {}"},
      {errors::Plain("accept tcp :15080: too many open files"),
       "[ERROR] server error accept tcp :15080: too many open files {}"},
      {errors::Plain("listen tcp :15080: bind: address already in use"),
       "[ERROR] server error listen tcp :15080: bind: address already in use {}"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<testing::MemorySink>();
    auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
    RunLifecycle(std::make_shared<StandIn>(c.failure), log, kShort);
    EXPECT_THAT(sink->Text(), ::testing::HasSubstr(c.line));
    // The log is at debug level, so an extra line of lower severity would be counted too.
    EXPECT_EQ(sink->Lines().size(), 1u) << sink->Text();
  }
  auto sink = std::make_shared<testing::MemorySink>();
  // A null server is accepted: nothing is served and nothing is logged.
  RunLifecycle(nullptr, std::make_shared<logger::Log>(logger::LvlDebug, sink), kShort);
  EXPECT_EQ(sink->Text(), "");
}

}  // namespace
}  // namespace glimpsor::cmd
