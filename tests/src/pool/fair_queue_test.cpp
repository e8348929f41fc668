// The pool's fair queue on its own: the order jobs are taken in (round robin over the clients
// with jobs waiting, each client's jobs in the order they came), its bounds, forgetting the
// clients whose jobs are all taken, close, count and sum invariants with racing senders and
// receivers, and the line of jobs waiting for room (one place freed admits one job in line, in
// order; ended contexts leave it; close refuses it). No browser.
#include "src/pool/internal/fair_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using core::Context;
using glimpsor::pool::FairQueue;
namespace pool = glimpsor::pool;

namespace {

using Status = FairQueue::Status;

// A job of `client` whose address carries `label` (what the tests read back).
FairQueue::Job Job(const std::string& client, const std::string& label) {
  return pool::NewCapture(Context::Background(), pool::CaptureRequest{label, {}}, client);
}

// Runs a script over one queue: an upper-case letter queues the next job of that client ('-' is
// the anonymous client, named ""), '.' takes one job; then what is left is taken. Answers the
// jobs in the order they were taken, each as its client's letter and its number within that
// client ("A0 B0 A1").
std::string TakenOrder(const std::string& script) {
  FairQueue q(64);
  std::map<char, int> sent;
  std::string taken;
  auto take = [&](std::optional<FairQueue::Job> job) {
    if (!job) return false;
    if (!taken.empty()) taken += ' ';
    taken += (*job)->Url();
    return true;
  };
  for (char c : script) {
    if (c == '.') {
      EXPECT_TRUE(take(q.TryRecv())) << script;
      continue;
    }
    const std::string client = c == '-' ? "" : std::string(1, c);
    EXPECT_EQ(q.TrySend(Job(client, c + std::to_string(sent[c]++))), Status::Ok) << script;
  }
  while (take(q.TryRecv())) {
  }
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Clients(), 0u);
  return taken;
}

TEST(FairQueue, TakesTurnsOverTheClientsWithJobsWaiting) {
  struct Case {
    const char* script;
    const char* taken;
  } cases[] = {
      {"AAAAAB", "A0 B0 A1 A2 A3 A4"},  // one job of B waits for one of A, not for all five
      {"AAABBC", "A0 B0 C0 A1 B1 A2"},
      {"ABAB", "A0 B0 A1 B1"},
      {"AAAA", "A0 A1 A2 A3"},   // one client: its own order
      {"--A-", "-0 A0 -1 -2"},   // the anonymous client is one client
      {"AB.A", "A0 B0 A1"},      // A, forgotten once empty, joins again behind B
      {"A.AB", "A0 A1 B0"},      // ... and first when it is alone
      {"AAB.C", "A0 B0 A1 C0"},  // a newcomer joins the ring at its back
      {"AAAB..BB", "A0 B0 A1 B1 A2 B2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TakenOrder(c.script), c.taken) << c.script;
}

TEST(FairQueue, BoundsTheWholeQueueAndEachClient) {
  {
    FairQueue q(3, 2);
    EXPECT_EQ(q.TrySend(Job("a", "a0")), Status::Ok);
    EXPECT_EQ(q.TrySend(Job("a", "a1")), Status::Ok);
    EXPECT_EQ(q.TrySend(Job("a", "a2")), Status::ClientFull);
    EXPECT_EQ(q.TrySend(Job("b", "b0")), Status::Ok);
    // Full, and a's own limit reached too: a is told about its limit, which waiting would not lift.
    EXPECT_EQ(q.TrySend(Job("c", "c0")), Status::Full);
    EXPECT_EQ(q.TrySend(Job("a", "a2")), Status::ClientFull);
    EXPECT_EQ(q.Len(), 3u);
    EXPECT_EQ(q.Clients(), 2u);
    EXPECT_EQ(q.TryRecv().value()->Url(), "a0");
    // Taking a job frees room for its client.
    EXPECT_EQ(q.TrySend(Job("a", "a2")), Status::Ok);
    EXPECT_EQ(q.TrySend(Job("c", "c0")), Status::Full);
  }
  {
    // No client limit: one client may fill the queue; a capacity of 0 is raised to 1.
    FairQueue q(4);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(q.TrySend(Job("a", "a")), Status::Ok);
    EXPECT_EQ(q.TrySend(Job("a", "a")), Status::Full);
    FairQueue one(0);
    EXPECT_EQ(one.Cap(), 1u);
    EXPECT_EQ(one.TrySend(Job("a", "a")), Status::Ok);
    EXPECT_EQ(one.TrySend(Job("b", "b")), Status::Full);
  }
}

TEST(FairQueue, ForgetsEveryClientWhoseJobsWereTaken) {
  constexpr int kNames = 1000;
  FairQueue q(2048);
  for (int i = 0; i < kNames; ++i)
    ASSERT_EQ(q.TrySend(Job("client-" + std::to_string(i), std::to_string(i))), Status::Ok);
  EXPECT_EQ(q.Len(), std::size_t{kNames});
  EXPECT_EQ(q.Clients(), std::size_t{kNames});
  // One job each: the turns are the order the clients came in.
  for (int i = 0; i < kNames; ++i) {
    auto job = q.TryRecv();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ((*job)->Url(), std::to_string(i));
  }
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Clients(), 0u) << "clients without waiting jobs are still kept";
  Status st = Status::Ok;
  EXPECT_FALSE(q.TryRecv(&st).has_value());
  EXPECT_EQ(st, Status::Empty);
}

// Every blocked wait ends with the close or with its context; after the close, receivers drain
// what is left, then see Closed.
TEST(FairQueue, WaitsEndWithCloseOrContext) {
  FairQueue q(2, 1);
  ASSERT_EQ(q.TrySend(Job("a", "a0")), Status::Ok);
  ASSERT_EQ(q.TrySend(Job("b", "b0")), Status::Ok);
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_EQ(q.Send(ctx, Job("c", "c0")), Status::ContextDone);  // the whole queue is full
    cancel();
  }
  ASSERT_TRUE(q.TryRecv().has_value());  // a0: room in the queue, but not for b
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_EQ(q.Send(ctx, Job("b", "b1")), Status::ContextDone);
    cancel();
  }
  // A sender waiting for its client's room gets in as soon as that client's job is taken.
  auto b1 =
      std::async(std::launch::async, [&] { return q.Send(Context::Background(), Job("b", "b1")); });
  EXPECT_EQ(b1.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.TryRecv().value()->Url(), "b0");
  EXPECT_EQ(b1.get(), Status::Ok);
  EXPECT_EQ(q.TryRecv().value()->Url(), "b1");

  // Now empty: a receiver waits until its context ends ...
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    Status st = Status::Ok;
    EXPECT_FALSE(q.Recv(ctx, &st).has_value());
    EXPECT_EQ(st, Status::ContextDone);
    cancel();
  }
  // ... or the queue is closed, which also ends a sender waiting for room.
  ASSERT_EQ(q.TrySend(Job("a", "a1")), Status::Ok);
  auto sender =
      std::async(std::launch::async, [&] { return q.Send(Context::Background(), Job("a", "a2")); });
  FairQueue empty(1);
  auto receiver = std::async(std::launch::async, [&] {
    Status st = Status::Ok;
    auto job = empty.Recv(Context::Background(), &st);
    return !job && st == Status::Closed;
  });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(receiver.wait_for(0ms), std::future_status::timeout);
  q.Close();
  empty.Close();
  ASSERT_EQ(sender.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sender.get(), Status::Closed);
  ASSERT_EQ(receiver.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(receiver.get());
  EXPECT_TRUE(q.IsClosed());
  EXPECT_EQ(q.TrySend(Job("z", "z")), Status::Closed);
  EXPECT_EQ(q.Send(Context::Background(), Job("z", "z")), Status::Closed);
  EXPECT_EQ(q.Recv(Context::Background()).value()->Url(), "a1");
  Status st = Status::Ok;
  EXPECT_FALSE(q.Recv(Context::Background(), &st).has_value());
  EXPECT_EQ(st, Status::Closed);
  EXPECT_FALSE(q.TryRecv(&st).has_value());
  EXPECT_EQ(st, Status::Closed);
  q.Close();  // idempotent
}

// Senders over a few shared client names, blocking on the whole bound and on their client's,
// others retrying TrySend; receivers waiting for good and others leaving on short deadlines:
// every job arrives once, and no client is left behind.
TEST(FairQueue, RacingSendersAndReceiversLoseNothing) {
  constexpr int kSenders = 8, kPerSender = 1500, kNames = 3;
  constexpr long long n = static_cast<long long>(kSenders) * kPerSender;
  FairQueue q(16, 4);
  std::atomic<long long> sum{0};
  std::atomic<long long> count{0};
  std::atomic<bool> done{false};
  auto take = [&](const std::optional<FairQueue::Job>& job) {
    if (!job) return false;
    sum += std::stoll((*job)->Url());
    ++count;
    return true;
  };
  std::vector<std::thread> receivers;
  for (int r = 0; r < 2; ++r) {
    receivers.emplace_back([&] {
      while (take(q.Recv(Context::Background()))) {
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    receivers.emplace_back([&] {
      while (!done) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200us);
        take(q.Recv(ctx));
        cancel();
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      const std::string client = "client-" + std::to_string(s % kNames);
      for (int i = 0; i < kPerSender;) {
        auto job = Job(client, std::to_string(static_cast<long long>(s) * kPerSender + i));
        if (s % 2 == 0) {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300us);
          if (q.Send(ctx, std::move(job)) == Status::Ok) ++i;
          cancel();
        } else {
          Status st = q.TrySend(std::move(job));
          ASSERT_NE(st, Status::Closed);
          if (st == Status::Ok) {
            ++i;
          } else {
            std::this_thread::yield();
          }
        }
      }
    });
  }
  for (auto& t : senders)
    t.join();
  for (int i = 0; i < 2000 && count.load() < n; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count.load(), n) << "jobs left waiting while receivers wait";
  done = true;
  q.Close();
  for (auto& t : receivers)
    t.join();
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Clients(), 0u);
}

}  // namespace

// The address of waiter `i`'s job. (Built with +=: g++ 12 warns wrongly about "w" + to_string.)
std::string Label(int i) {
  std::string s = "w";
  s += std::to_string(i);
  return s;
}

// 100 jobs in line for a full queue, each answered into `answers` with its place in line.
class LineForAFullQueue : public ::testing::Test {
 protected:
  static constexpr int kWaiters = 100;
  static constexpr std::size_t kCapacity = 4;

  void SetUp() override {
    for (std::size_t i = 0; i < kCapacity; ++i)
      ASSERT_EQ(q_.TrySend(Job("", "full")), Status::Ok);
    for (int i = 0; i < kWaiters; ++i) {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      cancels_.push_back(std::move(cancel));
      q_.Admit(ctx, pool::NewCapture(ctx, pool::CaptureRequest{Label(i), {}}, ""),
               [this, i](Status st) {
                 std::lock_guard lock(mu_);
                 answers_.emplace_back(i, st);
               });
    }
  }
  void TearDown() override {
    for (auto& cancel : cancels_)
      cancel();
  }

  // Takes `n` jobs at once, one from each of `n` threads.
  void Free(int n) {
    std::vector<std::thread> takers;
    for (int t = 0; t < n; ++t)
      takers.emplace_back([this] { EXPECT_TRUE(q_.TryRecv().has_value()); });
    for (auto& t : takers)
      t.join();
  }
  std::vector<std::pair<int, Status>> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // The waiters answered `st` since answer number `from`, in the order of their places.
  std::vector<int> Answered(Status st, std::size_t from = 0) {
    std::vector<int> out;
    const auto answers = Answers();
    for (std::size_t a = from; a < answers.size(); ++a)
      if (answers[a].second == st) out.push_back(answers[a].first);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<int> Places(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i)
      out.push_back(i);
    return out;
  }

  std::mutex mu_;
  std::vector<std::pair<int, Status>> answers_;
  std::vector<core::CancelFunc> cancels_;
  FairQueue q_{kCapacity};  // last: what its answers use outlives it
};

TEST_F(LineForAFullQueue, EachFreedPlaceAdmitsTheFirstInLineAndWakesNobodyElse) {
  ASSERT_TRUE(Answers().empty()) << "nobody in line is answered while the queue is full";
  EXPECT_EQ(q_.InLine(), static_cast<std::size_t>(kWaiters));
  EXPECT_EQ(q_.TrySend(Job("", "late")), Status::Full) << "a later send does not jump the line";

  // Rounds of k places freed at once by k threads: exactly the next k in line are admitted.
  int next = 0;
  for (int k : {1, 1, 3, 10, 25}) {
    Free(k);
    EXPECT_EQ(Answers().size(), static_cast<std::size_t>(next + k)) << "k=" << k;
    EXPECT_EQ(Answered(Status::Ok), Places(0, next + k)) << "k=" << k;
    next += k;
    EXPECT_EQ(q_.InLine(), static_cast<std::size_t>(kWaiters - next));
    EXPECT_EQ(q_.Len(), kCapacity) << "every place freed was taken from the line at once";
  }
  // The jobs admitted went in behind the ones that filled the queue, in their order in line.
  for (int i = next - static_cast<int>(kCapacity); i < next; ++i)
    EXPECT_EQ((*q_.TryRecv())->Url(), Label(i));
  EXPECT_EQ(Answered(Status::Ok), Places(0, next + static_cast<int>(kCapacity)));
}

TEST_F(LineForAFullQueue, EndedContextsLeaveTheLineAndCloseRefusesTheRest) {
  // Ten waiters in the middle end, from ten threads: each leaves at once, answered once.
  {
    std::vector<std::thread> enders;
    for (int i = 40; i < 50; ++i)
      enders.emplace_back([this, i] { cancels_[static_cast<std::size_t>(i)](); });
    for (auto& t : enders)
      t.join();
  }
  EXPECT_EQ(Answered(Status::ContextDone), Places(40, 50));
  EXPECT_EQ(Answers().size(), 10u);
  EXPECT_EQ(q_.InLine(), static_cast<std::size_t>(kWaiters - 10));
  // The places freed skip them: 50 freed places go to waiters 0..39 and 50..59.
  Free(50);
  std::vector<int> admitted = Places(0, 40);
  for (int i = 50; i < 60; ++i)
    admitted.push_back(i);
  EXPECT_EQ(Answered(Status::Ok), admitted);

  // The rest race: waiters end while places are freed; then the queue closes. Each waiter is
  // answered exactly once, and each place freed admitted exactly one of them.
  const std::size_t before = Answers().size();
  {
    std::vector<std::thread> racers;
    for (int i = 60; i < 100; i += 2)
      racers.emplace_back([this, i] { cancels_[static_cast<std::size_t>(i)](); });
    for (int t = 0; t < 10; ++t)
      racers.emplace_back([this] { EXPECT_TRUE(q_.TryRecv().has_value()); });
    for (auto& t : racers)
      t.join();
  }
  EXPECT_EQ(Answered(Status::Ok, before).size(), 10u);
  q_.Close();
  EXPECT_EQ(q_.InLine(), 0u);
  std::map<int, int> times;
  for (const auto& [i, st] : Answers())
    ++times[i];
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kWaiters));
  for (const auto& [i, n] : times)
    EXPECT_EQ(n, 1) << "waiter " << i;
  EXPECT_EQ(Answered(Status::Ok).size() + Answered(Status::ContextDone).size() +
                Answered(Status::Closed).size(),
            static_cast<std::size_t>(kWaiters));
  EXPECT_FALSE(Answered(Status::Closed).empty());
  // Ending a waiter that was answered answers it no more.
  for (auto& cancel : cancels_)
    cancel();
  EXPECT_EQ(Answers().size(), static_cast<std::size_t>(kWaiters));
}

TEST(FairQueue, AJobInLineWhoseClientFilledUpMeanwhileIsRefusedAndThePlaceGoesOn) {
  FairQueue q(2, 1);
  ASSERT_EQ(q.TrySend(Job("a", "a0")), Status::Ok);
  ASSERT_EQ(q.TrySend(Job("b", "b0")), Status::Ok);
  std::vector<std::pair<std::string, Status>> answers;
  for (const char* label : {"c0", "c1", "d0"}) {
    const std::string client(1, label[0]);
    q.Admit(Context::Background(), Job(client, label),
            [&answers, label](Status st) { answers.emplace_back(label, st); });
  }
  // c0 is admitted; then c1 finds its client's one place taken (by c0, still queued) and is
  // refused, and the place still free goes to d0.
  EXPECT_EQ((*q.TryRecv())->Url(), "a0");
  EXPECT_EQ((*q.TryRecv())->Url(), "b0");
  const std::vector<std::pair<std::string, Status>> want = {
      {"c0", Status::Ok}, {"c1", Status::ClientFull}, {"d0", Status::Ok}};
  EXPECT_EQ(answers, want);
  // A job whose client is full is refused at once, before it would wait in line.
  Status now = Status::Ok;
  q.Admit(Context::Background(), Job("c", "c2"), [&now](Status st) { now = st; });
  EXPECT_EQ(now, Status::ClientFull);
}
