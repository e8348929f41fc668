// The table of captures in flight: who starts and who joins, what every waiter is handed, what
// leaving does, the flight's own context (which outlives its starter), and the same rules under
// racing joins, leaves and deliveries from many threads.
#include "src/server/flights.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace glimpsor::server {
namespace {

using Outcome = Flights::Outcome;

Outcome Image(std::string bytes) {
  auto img = std::make_shared<CapturedImage>();
  img->bytes = std::move(bytes);
  return std::make_shared<const CaptureOutcome>(
      CaptureOutcome{std::shared_ptr<const CapturedImage>(std::move(img))});
}

// What one waiter was handed.
struct Got {
  std::atomic<int> calls{0};
  Outcome outcome;
};

Flights::Handler Into(Got& got) {
  return [&got](const Outcome& o) {
    got.outcome = o;
    ++got.calls;
  };
}

TEST(Flights, TheFirstRequestStartsAndIdenticalOnesJoinUntilTheOutcome) {
  Flights flights;
  Got a, b, c, other;
  auto ta = flights.Join("k", Into(a));
  auto tb = flights.Join("k", Into(b));
  auto tc = flights.Join("k", Into(c));
  auto to = flights.Join("other", Into(other));
  EXPECT_TRUE(ta.Starter());
  EXPECT_FALSE(tb.Starter());
  EXPECT_FALSE(tc.Starter());
  EXPECT_TRUE(to.Starter()) << "another key is another flight";
  EXPECT_EQ(ta.Of(), tb.Of());
  EXPECT_NE(ta.Of(), to.Of());
  EXPECT_EQ(flights.InFlight(), 2u);

  EXPECT_TRUE(tb.Leave()) << "still waiting: its handler will never run";
  EXPECT_FALSE(tb.Leave()) << "leaving twice";
  const Outcome png = Image("png");
  EXPECT_TRUE(ta.Of()->Deliver(png));
  EXPECT_FALSE(ta.Of()->Deliver(Image("late"))) << "only the first delivery counts";
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(a.outcome, png);
  EXPECT_EQ(c.outcome, png) << "every waiter is handed the same outcome";
  EXPECT_FALSE(tc.Leave()) << "already answered";
  EXPECT_FALSE(ta.Of()->Ctx().Done()) << "a delivered flight is not cancelled";
  EXPECT_EQ(flights.InFlight(), 1u) << "delivered: off the table";

  Got again;
  auto next = flights.Join("k", Into(again));
  EXPECT_TRUE(next.Starter()) << "a request after the outcome starts a new flight";
  EXPECT_NE(next.Of(), ta.Of());
  EXPECT_EQ(other.calls, 0);
}

TEST(Flights, TheLastWaiterToLeaveAbandonsTheFlight) {
  Flights flights;
  Got a, b;
  std::shared_ptr<Flights::Flight> flight;
  {
    auto ta = flights.Join("k", Into(a));
    auto tb = flights.Join("k", Into(b));
    flight = ta.Of();
    EXPECT_TRUE(ta.Leave());
    EXPECT_FALSE(flight->Ctx().Done()) << "one waiter is left";
    EXPECT_EQ(flights.InFlight(), 1u);
  }  // the second ticket leaves as it goes
  EXPECT_EQ(flight->Ctx().End(), core::End::Canceled) << "nobody waits: the job is cancelled";
  EXPECT_EQ(flights.InFlight(), 0u);
  EXPECT_FALSE(flight->Deliver(Image("late"))) << "an outcome nobody waits for is dropped";
  EXPECT_EQ(a.calls + b.calls, 0);

  Got c;
  auto tc = flights.Join("k", Into(c));
  EXPECT_TRUE(tc.Starter()) << "an abandoned flight is never joined";
  EXPECT_FALSE(tc.Of()->Ctx().Done());
}

// A flight lasts as long as its last waiter: the starter's deadline or cancellation ends only
// the starter's wait, and a joiner with more time left still gets the outcome.
TEST(Flights, TheFlightOutlivesItsStarterUntilItsLastWaiterLeaves) {
  Flights flights;
  Got a, b;
  auto ta = flights.Join("k", Into(a));
  auto tb = flights.Join("k", Into(b));
  const std::shared_ptr<Flights::Flight> flight = ta.Of();
  EXPECT_FALSE(flight->Ctx().Deadline().has_value()) << "no requester's deadline is the job's";
  EXPECT_TRUE(ta.Leave()) << "the starter's time is up";
  EXPECT_FALSE(flight->Ctx().Done()) << "the job goes on for the joiner";
  EXPECT_TRUE(flight->Deliver(Image("late but wanted")));
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(b.calls, 1);
  EXPECT_FALSE(flight->Ctx().Done());
}

// A waiter that joins with its request's context leaves when that context ends, handed null once
// (at once when it had already ended); the last one to go abandons the flight. A ticket destroyed
// first is no longer ended by its context.
TEST(Flights, AWaiterWhoseContextEndsLeavesHandedNull) {
  Flights flights;
  Got a, b, late, gone;
  auto [ctx_a, cancel_a] = core::Context::WithCancel(core::Context::Background());
  auto [ctx_b, cancel_b] = core::Context::WithCancel(core::Context::Background());
  auto ta = flights.Join("k", ctx_a, Into(a));
  auto tb = flights.Join("k", ctx_b, Into(b));
  const std::shared_ptr<Flights::Flight> flight = ta.Of();
  cancel_a();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.outcome, nullptr);
  EXPECT_FALSE(ta.Leave()) << "it left with its context";
  EXPECT_FALSE(flight->Ctx().Done()) << "the joiner still waits";
  cancel_b();
  EXPECT_EQ(b.calls, 1);
  EXPECT_TRUE(flight->Ctx().Done()) << "the last waiter's end abandons the flight";
  EXPECT_EQ(flights.InFlight(), 0u);
  EXPECT_FALSE(flight->Deliver(Image("dropped")));
  EXPECT_EQ(a.calls + b.calls, 2);

  // Joined with a context that had already ended.
  auto tl = flights.Join("k", ctx_a, Into(late));
  EXPECT_EQ(late.calls, 1);
  EXPECT_TRUE(tl.Of()->Ctx().Done());

  // Gone before its context ends.
  auto [ctx_g, cancel_g] = core::Context::WithCancel(core::Context::Background());
  { auto tg = flights.Join("g", ctx_g, Into(gone)); }
  cancel_g();
  EXPECT_EQ(gone.calls, 0);
  EXPECT_EQ(flights.InFlight(), 0u);
}

TEST(Flights, WithSharingOffEveryRequestHasAFlightOfItsOwn) {
  Flights flights(false);
  Got a, b;
  auto ta = flights.Join("k", Into(a));
  auto tb = flights.Join("k", Into(b));
  EXPECT_TRUE(ta.Starter());
  EXPECT_TRUE(tb.Starter());
  EXPECT_NE(ta.Of(), tb.Of());
  EXPECT_EQ(flights.InFlight(), 0u);
  EXPECT_TRUE(ta.Of()->Deliver(Image("a")));
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 0);
  EXPECT_TRUE(tb.Leave());
  EXPECT_TRUE(tb.Of()->Ctx().Done());
}

// Threads join a few keys, leave at random, and deliver the flights they started at random, all
// at once. Every waiter must be handed its own flight's outcome exactly once or have left (never
// both), an abandoned flight must be cancelled, and the table must be empty at the end.
TEST(Flights, RacingJoinsLeavesAndDeliveriesKeepEveryWaiterAnsweredOnceOrGone) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  const std::string keys[] = {"a", "b", "c"};

  struct Waiter {
    std::shared_ptr<Flights::Flight> flight;
    Got got;
    bool left = false;  // Leave returned true
  };
  Flights flights;
  std::mutex mu;  // guards the two tables below
  std::map<const Flights::Flight*, Outcome> delivered;
  std::vector<std::shared_ptr<Flights::Flight>> abandoned;
  std::vector<std::vector<std::unique_ptr<Waiter>>> waiters(kThreads);

  auto deliver = [&](const std::shared_ptr<Flights::Flight>& f, int n) {
    Outcome o = Image(std::to_string(n));
    {
      std::lock_guard lock(mu);
      delivered[f.get()] = o;  // before the handlers can run
    }
    if (!f->Deliver(o)) {
      std::lock_guard lock(mu);
      delivered.erase(f.get());
      abandoned.push_back(f);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::pair<Waiter*, Flights::Ticket>> held;
      std::vector<std::shared_ptr<Flights::Flight>> started;
      for (int i = 0; i < kRounds; ++i) {
        auto w = std::make_unique<Waiter>();
        Flights::Ticket ticket = flights.Join(keys[rng() % std::size(keys)], Into(w->got));
        w->flight = ticket.Of();
        if (ticket.Starter()) started.push_back(ticket.Of());
        held.emplace_back(w.get(), std::move(ticket));
        waiters[t].push_back(std::move(w));
        switch (rng() % 3) {
          case 0:  // a request ends
            if (!held.empty()) {
              auto& [waiter, tk] = held[rng() % held.size()];
              if (tk.Leave()) waiter->left = true;
            }
            break;
          case 1:  // a job finishes
            if (!started.empty()) {
              deliver(started.back(), t * kRounds + i);
              started.pop_back();
            }
            break;
          default:
            break;
        }
      }
      for (auto& f : started)
        deliver(f, -1);
      for (auto& [waiter, tk] : held) {
        if (tk.Leave()) waiter->left = true;
      }
    });
  }
  for (auto& th : threads)
    th.join();

  EXPECT_EQ(flights.InFlight(), 0u);
  std::size_t answered = 0, left = 0;
  for (const auto& per_thread : waiters) {
    for (const auto& w : per_thread) {
      ASSERT_LE(w->got.calls, 1) << "a waiter answered twice";
      ASSERT_NE(w->got.calls == 1, w->left) << "every waiter is answered once or has left";
      if (w->left) {
        ++left;
        continue;
      }
      ++answered;
      ASSERT_EQ(delivered.count(w->flight.get()), 1u) << "answered by a flight never delivered";
      EXPECT_EQ(w->got.outcome, delivered[w->flight.get()]) << "another flight's outcome";
    }
  }
  for (const auto& f : abandoned)
    EXPECT_EQ(f->Ctx().End(), core::End::Canceled);
  EXPECT_GT(answered, 0u);
  EXPECT_GT(left, 0u);
}

}  // namespace
}  // namespace glimpsor::server
