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

// Burst receivers (lingering, counted busy while they hold an item) beside plain ones, some of
// them leaving while busy: every item arrives once, without a Close to wake anyone up.
TEST(Chan, BurstReceiversLoseNothing) {
  constexpr int kSenders = 4, kPerSender = 3000;
  constexpr long long n = kSenders * kPerSender;
  Chan<int> ch(64);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      Chan<int>::Receiver rx(ch, 1ms);
      while (auto v = rx.Recv(Context())) {
        sum += *v;
        ++count;
      }
    });
  }
  threads.emplace_back([&] {
    while (auto v = ch.Recv(Context())) {
      sum += *v;
      ++count;
    }
  });
  // Receivers that take a few items each and leave while holding the last one.
  threads.emplace_back([&] {
    while (!done) {
      Chan<int>::Receiver rx(ch, 200us);
      for (int i = 0; i < 3; ++i) {
        auto [ctx, cancel] = Context::WithTimeout(Context(), 1ms);
        if (auto v = rx.Recv(ctx)) {
          sum += *v;
          ++count;
        }
        cancel();
      }
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        ASSERT_EQ(ch.Send(Context(), s * kPerSender + i), ChanStatus::Ok);
        if (i % 64 == 0) std::this_thread::sleep_for(50us);  // bursts and pauses
      }
    });
  }
  for (auto& t : senders)
    t.join();
  for (int i = 0; i < 2000 && count.load() < n; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count.load(), n) << "items left queued with receivers waiting";
  done = true;
  ch.Close();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// A receiver holding an item keeps the next ones from waking anybody; when it leaves instead of
// coming back for them, a waiting receiver is woken for them.
TEST(Chan, BusyReceiverLeavingHandsOverItsBacklog) {
  Chan<int> ch(8);
  std::atomic<int> taken{0};
  std::thread waiting([&] {
    while (ch.Recv(Context()))
      ++taken;
  });
  {
    Chan<int>::Receiver rx(ch, 0ms);
    // The plain receiver may take an item first; this one then tries again with the next.
    for (int v = 1;; ++v) {
      ASSERT_EQ(ch.TrySend(v), ChanStatus::Ok);
      auto [ctx, cancel] = Context::WithTimeout(Context(), 20ms);
      bool got = rx.Recv(ctx).has_value();
      cancel();
      if (got) break;
    }
    std::this_thread::sleep_for(20ms);  // the plain receiver is back asleep
    ASSERT_EQ(ch.TrySend(100), ChanStatus::Ok);
    ASSERT_EQ(ch.TrySend(101), ChanStatus::Ok);
  }
  for (int i = 0; i < 2000 && ch.Len() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ch.Len(), 0u);
  ch.Close();
  waiting.join();
}

// A lingering receiver stops lingering when the queue closes or its context ends, and still
// takes the item that woke it.
TEST(Chan, LingerEndsOnCloseOrContext) {
  for (bool close : {true, false}) {
    Chan<int> ch(8);
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::optional<int> got;
    std::thread rx_thread([&, ctx = ctx] {
      Chan<int>::Receiver rx(ch, std::chrono::hours(1));
      got = rx.Recv(ctx);
    });
    ASSERT_EQ(ch.TrySend(7), ChanStatus::Ok);
    std::this_thread::sleep_for(20ms);  // let it wake and linger
    if (close) {
      ch.Close();
    } else {
      cancel();
    }
    rx_thread.join();  // with the linger unbroken this would take an hour
    EXPECT_EQ(got, 7) << (close ? "close" : "context");
    cancel();
  }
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
