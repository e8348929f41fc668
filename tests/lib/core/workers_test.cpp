#include "lib/core/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/support/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WorkerGroup, WorkersRunUntilCancelledAndWaitIsBounded) {
  core::WorkerGroup group;
  std::atomic<int> ended{0};
  ASSERT_EQ(group.Start(3,
                        [&](const core::Context& ctx) {
                          ctx.Wait();
                          ended.fetch_add(1);
                        }),
            3u);
  EXPECT_EQ(group.Running(), 3u);

  auto [short_ctx, release] = core::Context::WithTimeout(core::Context::Background(), 50ms);
  EXPECT_FALSE(group.Wait(short_ctx));  // the wait ends with its context, not with the workers
  release();

  group.Cancel();
  EXPECT_TRUE(group.Wait(core::Context::Background()));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(group.Running(), 0u);
  group.Join();
}

TEST(WorkerGroup, ParentEndStopsEveryWorker) {
  auto [parent, cancel] = core::Context::WithCancel(core::Context::Background());
  core::WorkerGroup group;
  group.Start(
      2, [](const core::Context& ctx) { ctx.Wait(); }, parent);
  cancel();
  EXPECT_TRUE(group.Wait(core::Context::Background()));
}

// A worker that holds the last reference to the group's owner destroys it on its own thread:
// that thread is detached, not joined (which would deadlock or throw).
TEST(WorkerGroup, DestroyedFromOneOfItsWorkers) {
  struct Owner {
    core::WorkerGroup group;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> done{false};
  auto release = std::make_shared<std::shared_ptr<Owner>>(owner);
  owner->group.Start(1, [release, &done](const core::Context&) {
    release->reset();  // the last reference: runs ~Owner here
    done.store(true);
  });
  owner.reset();
  EXPECT_TRUE(glimpsor::testing::Eventually([&] { return done.load(); }, 5s));
}

}  // namespace
