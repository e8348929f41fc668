// Captures in flight, shared: requests that ask for the same picture under the same key (see
// ScopedKey in image_cache.hpp: the request's canonical key, within its client's own when the
// scope is per client) while a job for it waits or runs take that job's result instead of queuing
// one of their own.
//
// A flight is one job and the requests waiting for it. The first request for a key starts a flight
// (Join makes it the flight's starter, which launches the job and, through the flight, delivers
// its outcome); the requests that join it later only wait. Rules:
//
// - The job runs in the flight's own context, never in a requester's, so it does not die with its
//   first requester. That context is cancellable and has no deadline of its own: it lasts while
//   any waiter does, so the flight runs until the latest deadline among its waiters (each waiter
//   leaves at its own), and a joiner whose deadline is later than the starter's still gets the
//   image the job makes after the starter has timed out. The job keeps its own time limit.
// - A waiter may leave at any time (its request was cancelled or timed out); one that joined with
//   its request's context leaves when that context ends, and its handler is then called with
//   null (instead of the outcome). When the last waiter
//   leaves before the outcome, the flight is abandoned: its context is cancelled, which ends the
//   job, it leaves the table at once (so an identical request that comes next starts afresh), and
//   the outcome, when it comes, is dropped.
// - Deliver hands the outcome to every waiter still there, each exactly once, and takes the
//   flight off the table in the same step: a later identical request starts a new flight (or finds
//   the image in the cache, which is filled before the outcome is delivered). Each waiter is
//   either handed the outcome once or has left (Leave returned true), never both.
// - Handlers run on the delivering thread with no lock held, and must not block. A handler may run
//   just after its waiter left when the delivery had already taken it: it must hold only what
//   stays valid (a weak reference to what it wakes).
//
// With sharing off (GLIMPSOR_SHARE_CAPTURES=false) every Join starts a flight of its own that is
// never in the table, so nobody joins it; everything else holds as above. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "lib/core/context.hpp"
#include "src/errors/result.hpp"
#include "src/pool/capture.hpp"
#include "src/server/image_cache.hpp"

namespace glimpsor::server {

// What a shared capture ends with, handed as it is to each of its waiters.
struct CaptureOutcome {
  // The image, or the failure every waiter is answered with.
  errors::Result<std::shared_ptr<const CapturedImage>> image;
  // The starter's job was refused at a limit (the queue's or its client's): the answer says when
  // to try again. Such a refusal is the starter's own: a waiter that did not start the flight is
  // not answered with it, but tries again on its own terms.
  bool refused = false;
};

class Flights {
 public:
  using Outcome = std::shared_ptr<const CaptureOutcome>;
  // Called at most once, with the flight's outcome.
  using Handler = std::function<void(const Outcome&)>;
  class Flight;
  class Ticket;

  explicit Flights(bool share = true);
  ~Flights();
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // Joins the flight for `key` as a waiter whose outcome goes to `handler`, or starts one when
  // there is none (or sharing is off), in a context of its own (see above).
  Ticket Join(const std::string& key, Handler handler);
  // The same for a waiter that leaves when `ctx` ends: its handler is then called with null, once,
  // on the thread that ends `ctx` (at once, here, when it has already ended).
  Ticket Join(const std::string& key, const core::Context& ctx, Handler handler);

  // Flights in the table: started and not yet delivered or abandoned.
  std::size_t InFlight() const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// One flight, shared by its tickets and by whoever delivers its outcome (the job's result
// handler); it outlives the table it was in.
class Flights::Flight {
 public:
  Flight(std::shared_ptr<Table> table, std::string key, core::Context ctx, core::CancelFunc cancel);
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  // The flight's context: the job runs in it. It ends when the flight is abandoned: when its last
  // waiter leaves (at the latest of the waiters' deadlines, or when the last one is cancelled).
  const core::Context& Ctx() const { return ctx_; }

  // Hands `outcome` to every waiter still there and takes the flight off its table. Only the
  // first call counts; it and every later one return false for a flight already delivered or
  // abandoned (the outcome is dropped).
  bool Deliver(const Outcome& outcome);

  // The claim the flight's jobs share (pool::Claim): set once the flight is delivered or
  // abandoned, so that a job of it still queued is dropped unrun.
  const pool::Claim& Claim() const { return claim_; }
  // Gives `client` a place of its own in the job queue: true when it has none yet and the flight
  // is still waiting for its outcome with none of its jobs taken, so that the caller is to queue
  // a job for the client with the flight's claim. A joiner thus waits in its own client's turn,
  // not only in the starter's.
  bool AddPlace(const std::string& client);

 private:
  friend class Flights;
  friend struct Flights::Table;
  friend class Ticket;

  // Removes waiter `id` and answers its handler when it was still waiting (nobody else will call
  // it), else an empty one. The last one to leave abandons the flight.
  Handler Leave(std::uint64_t id);

  const std::shared_ptr<Table> table_;
  const std::string key_;
  const core::Context ctx_;
  const core::CancelFunc cancel_;
  // Guarded by the table's lock.
  std::map<std::uint64_t, Handler> waiters_;
  std::uint64_t next_waiter_ = 1;
  bool over_ = false;             // delivered or abandoned
  std::set<std::string> places_;  // the clients a job was queued for
  const pool::Claim claim_ = std::make_shared<std::atomic<bool>>(false);
};

// One waiter's place on a flight. Leaves the flight when destroyed (or on Leave), and no longer
// when its context ends.
class Flights::Ticket {
 public:
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  ~Ticket() { Leave(); }

  // Whether this waiter started the flight: it launches the job and delivers its outcome.
  bool Starter() const { return starter_; }
  const std::shared_ptr<Flight>& Of() const { return flight_; }

  // Leaves the flight; true when this waiter was still waiting (its handler will never run),
  // false when the outcome had already been delivered to it or it had left before. Safe to call
  // from another thread than the one holding the ticket, and more than once; a ticket that joined
  // with a context leaves only on the thread that holds it.
  bool Leave();

 private:
  friend class Flights;
  Ticket(std::shared_ptr<Flight> flight, std::uint64_t id, bool starter)
      : flight_(std::move(flight)), id_(id), starter_(starter) {}

  std::shared_ptr<Flight> flight_;
  std::uint64_t id_;
  bool starter_;
  core::Context ctx_;                    // the context the waiter leaves with
  core::Context::Registration end_ = 0;  // its end, registered on ctx_
};

}  // namespace glimpsor::server
