// A job's completion: its one result reaches the one handler exactly once, whichever of delivery
// and registration comes first, on whichever thread comes second, also when the requester has
// gone, and under real races between several deliverers and registrars.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/errors/error.hpp"
#include "src/pool/capture.hpp"

namespace glimpsor::pool {
namespace {

using Result = errors::Result<Picture>;

Result Image(const std::string& png) {
  return Result(Picture{png});
}
Result Failure(const std::string& message) {
  return Result(errors::New(errors::ErrServer, message));
}
// The image, or the error's message.
std::string Text(const Result& r) {
  return r ? r->bytes : errors::AsError(r.Failure())->msg;
}

// What a handler saw: how often it ran, on which thread, with what.
struct Seen {
  std::atomic<int> calls{0};
  std::thread::id thread;
  std::optional<std::string> value;
};

Completion<Result>::Handler Recorder(const std::shared_ptr<Seen>& seen) {
  return [seen](Result r) {
    seen->thread = std::this_thread::get_id();
    seen->value = Text(r);
    ++seen->calls;
  };
}

TEST(CaptureCompletion, TheFirstDeliveryReachesTheOneHandlerOnce) {
  // Either order of registration and delivery; the handler runs on the thread that came second.
  for (const bool registered_first : {true, false}) {
    for (const bool image : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "registered first " << registered_first << ", image " << image);
      auto job = NewCapture(core::Context::Background(), "http://127.0.0.1/");
      auto seen = std::make_shared<Seen>();
      auto first = image ? Image("png") : Failure("unable to navigate to url");
      std::thread::id delivered_on;
      if (registered_first) {
        ASSERT_TRUE(job->Result().OnDone(Recorder(seen)));
      }
      EXPECT_EQ(seen->calls, 0);
      std::thread([&] {
        delivered_on = std::this_thread::get_id();
        EXPECT_TRUE(job->Result().Deliver(std::move(first)));
      }).join();
      EXPECT_TRUE(job->Result().Delivered());
      if (!registered_first) {
        EXPECT_EQ(seen->calls, 0);
        ASSERT_TRUE(job->Result().OnDone(Recorder(seen)));
        EXPECT_EQ(seen->calls, 1) << "not called at once";
      }
      EXPECT_EQ(seen->calls, 1);
      EXPECT_EQ(seen->thread, registered_first ? delivered_on : std::this_thread::get_id());
      EXPECT_EQ(seen->value, image ? "png" : "unable to navigate to url");

      // Later deliveries and registrations count for nothing.
      EXPECT_FALSE(job->Result().Deliver(Image("second")));
      auto other = std::make_shared<Seen>();
      EXPECT_FALSE(job->Result().OnDone(Recorder(other)));
      EXPECT_EQ(seen->calls, 1);
      EXPECT_EQ(other->calls, 0);
      EXPECT_EQ(seen->value, image ? "png" : "unable to navigate to url");
    }
  }
}

TEST(CaptureCompletion, ARequesterThatIsGoneBeforeTheDeliveryIsFine) {
  // The requester registered a handler that holds its state weakly, then gave up: the delivery
  // finds the state gone and does nothing with it.
  auto job = NewCapture(core::Context::Background(), "http://127.0.0.1/");
  std::weak_ptr<Seen> weak;
  {
    auto requester = std::make_shared<Seen>();
    weak = requester;
    job->Result().OnDone([weak](Result r) {
      if (auto s = weak.lock()) s->value = Text(r);
    });
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(job->Result().Deliver(Image("png")));

  // A requester that never registered and dropped its job: the worker's delivery is kept until
  // the job goes (the sanitizers see it freed).
  auto unclaimed = NewCapture(core::Context::Background(), "http://127.0.0.1/");
  std::weak_ptr<Capture> held = unclaimed;
  EXPECT_TRUE(unclaimed->Result().Deliver(Image(std::string(1 << 20, 'x'))));
  unclaimed.reset();
  EXPECT_TRUE(held.expired());
}

TEST(CaptureCompletion, RacingDeliveriesAndRegistrationsCallOneHandlerOnceWithTheWinningValue) {
  constexpr int kRounds = 300;
  constexpr int kDeliverers = 3;
  constexpr int kRegistrars = 2;
  for (int round = 0; round < kRounds; ++round) {
    auto job = NewCapture(core::Context::Background(), "u");
    std::latch go(kDeliverers + kRegistrars);
    std::vector<std::shared_ptr<Seen>> seen;
    std::atomic<int> delivered{0}, registered{0};
    std::vector<std::string> winner(kDeliverers);
    std::vector<std::thread::id> deliverers(kDeliverers), registrars(kRegistrars);
    for (int i = 0; i < kRegistrars; ++i)
      seen.push_back(std::make_shared<Seen>());
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeliverers; ++i) {
      threads.emplace_back([&, i] {
        deliverers[i] = std::this_thread::get_id();
        const std::string v = "value " + std::to_string(i);
        go.arrive_and_wait();
        if (job->Result().Deliver(i % 2 ? Failure(v) : Image(v))) {
          ++delivered;
          winner[i] = v;
        }
      });
    }
    for (int i = 0; i < kRegistrars; ++i) {
      threads.emplace_back([&, i] {
        registrars[i] = std::this_thread::get_id();
        go.arrive_and_wait();
        if (job->Result().OnDone(Recorder(seen[i]))) ++registered;
      });
    }
    for (auto& t : threads)
      t.join();
    ASSERT_EQ(delivered, 1) << "round " << round;
    ASSERT_EQ(registered, 1) << "round " << round;
    int calls = 0;
    for (int i = 0; i < kRegistrars; ++i) {
      calls += seen[i]->calls;
      if (seen[i]->calls == 0) continue;
      // The handler saw the one value whose delivery counted, on its deliverer's thread or on
      // its own registrar's.
      int won = 0;
      while (winner[won].empty())
        ++won;
      EXPECT_EQ(seen[i]->value, winner[won]) << "round " << round;
      EXPECT_TRUE(seen[i]->thread == deliverers[won] || seen[i]->thread == registrars[i])
          << "round " << round;
    }
    ASSERT_EQ(calls, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace glimpsor::pool
