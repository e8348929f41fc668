#include "lib/core/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using core::Chan;
using core::ChanStatus;
using core::Context;

TEST(Chan, FifoWithBoundAndClose) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::Ok);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::Ok);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::Full);
  EXPECT_EQ(ch.Len(), 2u);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), ChanStatus::Closed);
  EXPECT_EQ(ch.Send(Context(), 4), ChanStatus::Closed);
  // Closing keeps what was queued for receivers.
  EXPECT_EQ(ch.Recv(Context()), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  ChanStatus st;
  EXPECT_FALSE(ch.Recv(Context(), &st).has_value());
  EXPECT_EQ(st, ChanStatus::Closed);
  EXPECT_FALSE(ch.TryRecv(&st).has_value());
  EXPECT_EQ(st, ChanStatus::Closed);
}

TEST(Chan, TryRecvOnEmptyOpenQueue) {
  Chan<int> ch(1);
  ChanStatus st;
  EXPECT_FALSE(ch.TryRecv(&st).has_value());
  EXPECT_EQ(st, ChanStatus::Empty);
}

TEST(Chan, BlockedWaitsEndWithContextOrClose) {
  Chan<int> full(1);
  ASSERT_EQ(full.TrySend(0), ChanStatus::Ok);
  auto [c, cancel] = Context::WithTimeout(Context(), 20ms);
  EXPECT_EQ(full.Send(c, 1), ChanStatus::ContextDone);  // deadline fires while blocked

  Chan<int> empty(1);
  auto [c2, cancel2] = Context::WithCancel(Context());
  std::thread canceller([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(10ms);
    cancel2();
  });
  ChanStatus st;
  EXPECT_FALSE(empty.Recv(c2, &st).has_value());
  EXPECT_EQ(st, ChanStatus::ContextDone);
  canceller.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    empty.Close();
    full.Close();
  });
  EXPECT_FALSE(empty.Recv(Context(), &st).has_value());
  EXPECT_EQ(st, ChanStatus::Closed);
  EXPECT_EQ(full.Send(Context(), 2), ChanStatus::Closed);
  closer.join();
}

TEST(Chan, ManySendersAndReceiversLoseNothing) {
  constexpr int kSenders = 8, kReceivers = 8, kPerSender = 2000;
  Chan<int> ch(16);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers, senders;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Recv(Context())) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i)
        ASSERT_EQ(ch.Send(Context(), s * kPerSender + i), ChanStatus::Ok);
    });
  }
  for (auto& t : senders)
    t.join();
  ch.Close();
  for (auto& t : receivers)
    t.join();
  constexpr long long n = kSenders * kPerSender;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// Receivers and senders that give up on their deadlines while others keep waiting: every item
// still arrives once, and nobody is left asleep with an item or a free slot available.
TEST(Chan, WaitersLeavingOnTheirDeadlinesLoseNothing) {
  constexpr int kSenders = 4, kPerSender = 3000;
  Chan<int> ch(1);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  auto take = [&](std::optional<int> v) {
    if (!v) return false;
    sum += *v;
    ++count;
    return true;
  };
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (take(ch.Recv(Context()))) {
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::microseconds(200));
        take(ch.Recv(ctx));
        cancel();
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender;) {
        auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::microseconds(300));
        if (ch.Send(ctx, s * kPerSender + i) == ChanStatus::Ok) ++i;
        cancel();
      }
    });
  }
  for (auto& t : senders)
    t.join();
  done = true;
  ch.Close();
  for (auto& t : threads)
    t.join();
  constexpr long long n = kSenders * kPerSender;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Chan, WatchersHearSendsAndClose) {
  Chan<int> ch(4);
  std::atomic<int> heard{0};
  auto id = ch.Watch([&] { ++heard; });
  ch.TrySend(1);
  std::thread t([&] { ch.Send(Context(), 2); });
  t.join();
  ch.Close();
  EXPECT_EQ(heard.load(), 3);
  ch.Unwatch(id);
  ch.Close();
  EXPECT_EQ(heard.load(), 3);
}
