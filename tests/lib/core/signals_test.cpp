#include "lib/core/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>
#include <thread>

namespace {

bool BlockedHere(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// What the service and the listener programs rely on: a termination signal sent while it is
// blocked stays pending until sigtimedwait on the returned set takes it, a thread started
// meanwhile has it blocked too, and unblocking releases it on the calling thread only.
TEST(TerminationSignals, BlockedUntilTakenAndInheritedByNewThreads) {
  for (int sig : core::kTerminationSignals) {
    SCOPED_TRACE(sig);
    const sigset_t set = core::BlockTerminationSignals();
    ASSERT_TRUE(BlockedHere(sig));

    bool blocked_in_thread = false;
    std::thread([&] { blocked_in_thread = BlockedHere(sig); }).join();
    EXPECT_TRUE(blocked_in_thread);

    // Aimed at this thread, so that no other thread of the test program can take it.
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, sig), 1);
    const timespec limit{10, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &limit), sig);

    core::UnblockTerminationSignals();
    EXPECT_FALSE(BlockedHere(sig));
  }
}

}  // namespace
