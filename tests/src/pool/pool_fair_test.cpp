// Turns between clients with real Chromium, on a page served on loopback that takes a second to
// answer: two workers, thirty captures queued by one client, then one capture by another. The
// second client's capture is taken after at most one more of the first client's, instead of after
// all of them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/src/pool/real_pool.hpp"

using namespace std::chrono_literals;
namespace pool = glimpsor::pool;
namespace errors = glimpsor::errors;
namespace pages = glimpsor::support::pages;
using pool::testing::Delivery;
using pool::testing::Eventually;
using pool::testing::kLimit;
using pool::testing::RealPoolBase;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

using FairPool = RealPoolBase;

// What the jobs of the two clients delivered, as their handlers saw it.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t of_a = 0;          // results of A's jobs so far
  std::size_t a_before_b = 0;    // ... when B's arrived
  std::size_t waiting_at_b = 0;  // jobs still queued when B's arrived
  std::optional<Delivery> b;     // B's result
};

TEST_F(FairPool, AnotherClientsCaptureIsNotHeldBehindOneClientsQueue) {
  constexpr std::size_t kJobsOfA = 30;
  pages::Page slow;
  slow.body = "<html><body><p>a page that takes a second</p></body></html>";
  slow.delay = 1s;
  server_.Set("/slow", slow);
  Start(2);
  auto seen = std::make_shared<Deliveries>();

  for (std::size_t i = 0; i < kJobsOfA; ++i) {
    auto job = pool::NewCapture(
        core::Context::Background(),
        pool::CaptureRequest{server_.Url("/slow?n=" + std::to_string(i)), {}}, "client-a");
    job->Result().OnDone([seen](errors::Result<pool::Picture>) {
      std::lock_guard lock(seen->mu);
      ++seen->of_a;
    });
    ASSERT_EQ(pool_->TryEnqueue(job), pool::Admission::Queued);
  }
  // B asks once both workers are running one of A's captures, with the other 28 waiting.
  ASSERT_TRUE(Eventually([&] { return pool_->GetLoad().busy == 2; }));
  EXPECT_EQ(pool_->GetLoad().clients, 1u);
  auto b = pool::NewCapture(core::Context::Background(),
                            pool::CaptureRequest{server_.Url("/slow?n=b"), {}}, "client-b");
  pool::Pool* p = pool_.get();
  b->Result().OnDone([seen, p](errors::Result<pool::Picture> r) {
    const std::size_t waiting = p->GetLoad().queued;
    std::lock_guard lock(seen->mu);
    seen->a_before_b = seen->of_a;
    seen->waiting_at_b = waiting;
    seen->b = Delivery{std::move(r)};
    seen->cv.notify_all();
  });
  ASSERT_EQ(pool_->TryEnqueue(b), pool::Admission::Queued);
  EXPECT_EQ(pool_->GetLoad().clients, 2u);

  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, kLimit, [&] { return seen->b.has_value(); }));
  ExpectImage(*seen->b, "client-b");
  // Taken after the two running when it came and one more of A's: about two job times.
  EXPECT_LT(seen->a_before_b, 10u) << "B waited for A's queue";
  EXPECT_GE(seen->waiting_at_b, kJobsOfA / 2) << "B waited for A's queue";
  lock.unlock();
  StopPool();  // A's captures still queued are left undone
}

}  // namespace
