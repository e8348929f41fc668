#include "lib/core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using core::Clock;
using core::Context;
using core::End;

namespace {
enum class Key { A = 2 };
struct SpanKey {};
}  // namespace

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.End(), End::None);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, CancelEndsChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto valued = Context::WithValue(child, Key::A, std::string("x"));
  cancel_child();
  EXPECT_EQ(child.End(), End::Canceled);
  EXPECT_EQ(valued.End(), End::Canceled);
  EXPECT_FALSE(parent.Done());

  auto [other, cancel_other] = Context::WithCancel(parent);
  cancel_parent(End::Other);
  EXPECT_EQ(other.End(), End::Other);
  cancel_other();  // first reason wins
  EXPECT_EQ(other.End(), End::Other);

  auto [late, cancel_late] = Context::WithCancel(parent);  // parent already ended
  EXPECT_EQ(late.End(), End::Other);
}

TEST(Context, ValuesAreTypedKeys) {
  auto c = Context::WithValue(Context(), Key::A, std::string("trace"));
  c = Context::WithValue(c, SpanKey{}, 42);
  c = Context::WithValue(c, 2, std::string("plain int"));
  ASSERT_NE(c.Value(Key::A), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(Key::A)), "trace");
  EXPECT_EQ(std::any_cast<std::string>(*c.Value(2)), "plain int");
  EXPECT_EQ(std::any_cast<int>(*c.Value(SpanKey{})), 42);
  EXPECT_EQ(c.Value(3), nullptr);
  EXPECT_EQ(Context().Value(Key::A), nullptr);
  // A nearer value shadows an outer one.
  auto inner = Context::WithValue(c, Key::A, std::string("inner"));
  EXPECT_EQ(std::any_cast<std::string>(*inner.Value(Key::A)), "inner");
}

TEST(Context, DeadlineFiresWhileBlocked) {
  auto start = Clock::now();
  auto [c, cancel] = Context::WithTimeout(Context(), 30ms);
  c.Wait();
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(c.End(), End::DeadlineExceeded);
  cancel();
  EXPECT_EQ(c.End(), End::DeadlineExceeded);
}

TEST(Context, ZeroTimeoutIsAlreadyExpiredAndDeadlinesNest) {
  auto [zero, c0] = Context::WithTimeout(Context(), 0s);
  EXPECT_EQ(zero.End(), End::DeadlineExceeded);

  auto [outer, c1] = Context::WithTimeout(Context(), 20ms);
  auto [inner, c2] = Context::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  inner.Wait();
  EXPECT_EQ(inner.End(), End::DeadlineExceeded);
}

// A deadline is only handed to the timer once something waits or registers; End() reads the clock
// itself, so a context nobody waits for ends all the same, and for good.
TEST(Context, ADeadlineEndsTheContextWhetherOrNotAnythingWaits) {
  auto [c, cancel] = Context::WithTimeout(Context(), 20ms);
  auto valued = Context::WithValue(c, Key::A, std::string("x"));
  EXPECT_FALSE(valued.Done());
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(valued.End(), End::DeadlineExceeded);
  cancel();
  EXPECT_EQ(c.End(), End::DeadlineExceeded);

  // Waiting with a limit of its own, and waiting on a child that inherits the deadline.
  auto [d, cancel_d] = Context::WithTimeout(Context(), 20ms);
  EXPECT_TRUE(d.WaitFor(1h));
  auto [e, cancel_e] = Context::WithTimeout(Context(), 20ms);
  auto [child, cancel_child] = Context::WithCancel(e);
  EXPECT_TRUE(child.WaitFor(1h));
  EXPECT_EQ(child.End(), End::DeadlineExceeded);
}

// Callbacks on a context whose deadline passes run once each, from the timer, also when a thread
// asking End() sees the deadline pass before the timer gets to the context: many contexts end at
// the same instant while threads keep asking, so some are seen first. One registered afterwards
// runs at once.
TEST(Context, CallbacksOfAPassedDeadlineRunOnce) {
  constexpr int kContexts = 2000;
  std::vector<Context> contexts;
  std::vector<core::CancelFunc> cancels;
  std::atomic<int> ran{0};
  const auto at = Clock::now() + 50ms;
  for (int i = 0; i < kContexts; ++i) {
    auto [c, cancel] = Context::WithDeadline(Context(), at);
    if (i % 2 == 1) {  // a child that inherits the deadline, seen through a value node
      auto [child, cancel_child] = Context::WithCancel(c);
      c = Context::WithValue(child, Key::A, i);
      cancels.push_back(cancel_child);
    }
    c.OnDone([&] { ++ran; });
    contexts.push_back(c);
    cancels.push_back(cancel);
  }
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (bool all = false; !all;) {
        all = true;
        for (std::size_t i = t; i < contexts.size(); i += 4)
          all = contexts[i].Done() && all;
      }
    });
  }
  for (auto& t : askers)
    t.join();
  const auto limit = Clock::now() + 20s;
  while (ran.load() < kContexts && Clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kContexts);
  for (const auto& c : contexts)
    EXPECT_EQ(c.End(), End::DeadlineExceeded);
  EXPECT_EQ(contexts.back().OnDone([&] { ++ran; }), 0u);
  for (const auto& cancel : cancels)
    cancel();
  EXPECT_EQ(ran.load(), kContexts + 1);
}

TEST(Context, CallbacksRunOnceAndUnregisterStopsThem) {
  auto [c, cancel] = Context::WithCancel(Context());
  std::atomic<int> ran{0}, dropped{0};
  c.OnDone([&] { ++ran; });
  auto reg = c.OnDone([&] { ++dropped; });
  c.Unregister(reg);
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering after the end runs at once.
  EXPECT_EQ(c.OnDone([&] { ++ran; }), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, ManyThreadsWaitAndCancelConcurrently) {
  auto [root, cancel_root] = Context::WithCancel(Context());
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto [mine, cancel_mine] = Context::WithTimeout(root, i % 2 ? 10ms : 1h);
      mine.Wait();
      ++woke;
      cancel_mine();
    });
  }
  // Contexts made and dropped concurrently with the cancellation.
  std::thread churn([&] {
    for (int i = 0; i < 1000; ++i) {
      auto [c, cancel] = Context::WithCancel(root);
      if (i % 3 == 0) cancel();
    }
  });
  std::this_thread::sleep_for(30ms);
  cancel_root();
  for (auto& t : threads)
    t.join();
  churn.join();
  EXPECT_EQ(woke.load(), 16);
}
