// FairQueue: the pool's job queue, fair between the clients that queue jobs.
//
// Each client (Capture::Client(); the empty name is one anonymous client) has a FIFO of its
// waiting jobs, and the clients with waiting jobs form a ring in the order they joined it. A
// receive takes the oldest job of the client at the head of the ring and, when that client still
// has jobs waiting, moves it to the back: a client waits for at most one job of every other
// waiting client before its next job is taken, however many jobs the others queued. A client
// whose last waiting job was taken is forgotten at once (joining again puts it at the back), so
// what the queue holds is bounded by its jobs, whatever the number of names it has seen.
//
// Bounds: `capacity` jobs in all (Full), and with `client_limit` > 0 that many waiting jobs per
// client (ClientFull, answered before Full: room freed by other clients would not let the job in).
// Blocking Send and Recv are bound to a Context: they return when the operation completes, the
// queue is closed or the context ends, whichever comes first; TrySend and TryRecv never wait.
//
// Admit is the asynchronous send: a job that finds the queue full waits in a line, in the order
// the jobs came. Each job that leaves the queue hands its place, in the same step, to the first
// job in line and to nobody else, so nobody in line is woken for room that goes to another, and
// no send that comes later takes a place before the jobs in line (while the line is not empty the
// queue is full). Each Admit completes exactly once: queued, refused, or its context ended while
// it waited (it then leaves the line at once).
//
// After Close, sends are refused, the line is refused, and receivers drain what is left, then see
// Closed. Every member is safe to call from any thread; each send and receive costs O(1) (one hash
// of the name), a job leaving the line O(log n) in the jobs in line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/context.hpp"
#include "src/pool/capture.hpp"

namespace glimpsor::pool {

class FairQueue {
 public:
  using Job = std::shared_ptr<Capture>;

  enum class Status {
    Ok,
    Closed,       // the queue is closed (and, for receives, empty)
    ContextDone,  // the context ended first
    Full,         // TrySend only: `capacity` jobs are waiting
    ClientFull,   // TrySend only: `client_limit` jobs of the job's client are waiting
    Empty,        // TryRecv only: nothing is waiting
  };

  // What became of a job handed to Admit: Ok (queued), Closed, ClientFull, or ContextDone.
  using Admitted = std::function<void(Status)>;

  // A capacity below 1 is raised to 1; a client limit of 0 sets none.
  explicit FairQueue(std::size_t capacity, std::size_t client_limit = 0);
  ~FairQueue();  // refuses the jobs still in line (Closed), as Close does
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues `job` (never null) behind the earlier jobs of its client, or refuses it at once.
  Status TrySend(Job job);
  // Waits until there is room in the queue and for the job's client, then queues it. On Closed or
  // ContextDone the job is not queued.
  Status Send(const core::Context& ctx, Job job);
  // Queues `job` (never null) when there is room and nobody waits in line, refuses it at once
  // (Closed, ClientFull), or else lines it up until a place is handed to it (Ok; ClientFull when
  // by then its client has no room left), the queue closes (Closed) or `ctx` ends (ContextDone).
  // `done` is called exactly once, with no lock of the queue held: here when it is decided at
  // once, else on the thread that decides (the one taking a job, closing the queue or ending
  // `ctx`). It must not block.
  void Admit(const core::Context& ctx, Job job, Admitted done);
  // Refuses every job in line (Closed), leaving the queue open.
  void Dismiss();
  std::size_t InLine() const;  // jobs waiting in line for a place

  // Waits for a job and returns the next one in turn, or nullopt with `*status` set to Closed or
  // ContextDone. A job that is waiting is taken even when `ctx` has ended too.
  std::optional<Job> Recv(const core::Context& ctx, Status* status = nullptr);
  // The next job in turn, or nullopt with `*status` set to Empty (or Closed, once closed).
  std::optional<Job> TryRecv(Status* status = nullptr);

  // Refuses sends and the jobs in line from now on and wakes every waiter (idempotent).
  void Close();

  bool IsClosed() const;
  std::size_t Len() const;      // jobs waiting
  std::size_t Clients() const;  // clients with jobs waiting (the only ones the queue knows)
  std::size_t Cap() const { return cap_; }

 private:
  // Each client with jobs waiting, and its jobs in the order they were queued.
  using Map = std::unordered_map<std::string, std::deque<Job>>;
  // A job in line for a place, and how it ends.
  struct Waiter {
    Job job;
    Admitted done;
    core::Context ctx;
    core::Context::Registration end = 0;  // its context's end, which takes it out of line
    Status status = Status::Ok;           // set when it leaves the line
  };
  // The waiters that left the line under the lock, completed once it is released.
  using Left = std::vector<Waiter>;

  // With the lock held: whether `client` may queue one more job.
  bool ClientRoom(const std::string& client) const;
  // With the lock held and room checked: queues `job`.
  void Push(Job job);
  // With the lock held and a job waiting: takes the next one in turn and hands its place to the
  // line (into `left`).
  Job Pop(Left& left);
  // With the lock held, when a job is waiting or the queue is closed: takes the next job into
  // `out`, or answers Closed.
  Status Take(std::optional<Job>& out, Left& left);
  // With the lock held: hands the free places to the first in line, in order.
  void Refill(Left& left);
  // With the lock held: takes every waiter out of line with `status`.
  void EndLine(Status status, Left& left);
  // Without the lock: completes what left the line.
  static void Complete(Left& left);
  // The end of waiter `id`'s context: it leaves the line, if still in it.
  void Leave(std::uint64_t id);

  const std::size_t cap_;
  const std::size_t client_limit_;
  mutable std::mutex mu_;
  std::condition_variable senders_;
  std::condition_variable receivers_;
  Map clients_;                           // exactly the clients with jobs waiting
  std::deque<Map::value_type*> ring_;     // each of them once, the next one in turn first
  std::size_t len_ = 0;                   // jobs waiting, over every client
  std::map<std::uint64_t, Waiter> line_;  // by arrival; not empty only while len_ == cap_
  std::uint64_t next_waiter_ = 1;
  bool closed_ = false;
};

}  // namespace glimpsor::pool
