#include "src/server/flights.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glimpsor::server {

// One lock for the table and every flight's waiters: each step takes it once, briefly, and
// nothing is called while it is held.
struct Flights::Table {
  explicit Table(bool s) : share(s) {}

  const bool share;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // listed only when sharing

  // Takes `f` off the table if it is still the flight listed for its key; mu held.
  void Unlist(const Flight& f) {
    auto it = flights.find(f.key_);
    if (it != flights.end() && it->second.get() == &f) flights.erase(it);
  }
};

Flights::Flights(bool share) : table_(std::make_shared<Table>(share)) {}

Flights::~Flights() = default;

Flights::Ticket Flights::Join(const std::string& key, Handler handler) {
  std::lock_guard lock(table_->mu);
  if (table_->share) {
    // A listed flight is neither delivered nor abandoned: both take it off the table at once.
    if (auto it = table_->flights.find(key); it != table_->flights.end()) {
      std::shared_ptr<Flight> f = it->second;
      const std::uint64_t id = f->next_waiter_++;
      f->waiters_.emplace(id, std::move(handler));
      return Ticket(std::move(f), id, false);
    }
  }
  // Making the context calls nothing back: it has no callbacks yet.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto f = std::make_shared<Flight>(table_, key, std::move(ctx), std::move(cancel));
  const std::uint64_t id = f->next_waiter_++;
  f->waiters_.emplace(id, std::move(handler));
  if (table_->share) table_->flights.emplace(key, f);
  return Ticket(std::move(f), id, true);
}

Flights::Ticket Flights::Join(const std::string& key, const core::Context& ctx, Handler handler) {
  Ticket t = Join(key, std::move(handler));
  t.ctx_ = ctx;
  t.end_ = ctx.OnDone([f = t.flight_, id = t.id_] {
    if (Handler h = f->Leave(id)) h(nullptr);
  });
  return t;
}

std::size_t Flights::InFlight() const {
  std::lock_guard lock(table_->mu);
  return table_->flights.size();
}

Flights::Flight::Flight(std::shared_ptr<Table> table, std::string key, core::Context ctx,
                        core::CancelFunc cancel)
    : table_(std::move(table)),
      key_(std::move(key)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)) {}

bool Flights::Flight::Deliver(const Outcome& outcome) {
  std::map<std::uint64_t, Handler> waiters;
  {
    std::lock_guard lock(table_->mu);
    if (over_) return false;
    over_ = true;
    waiters.swap(waiters_);
    table_->Unlist(*this);
  }
  claim_->store(true);
  for (auto& [id, handler] : waiters)
    handler(outcome);
  return true;
}

Flights::Handler Flights::Flight::Leave(std::uint64_t id) {
  Handler handler;
  {
    std::lock_guard lock(table_->mu);
    if (over_) return nullptr;
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return nullptr;
    handler = std::move(it->second);
    waiters_.erase(it);
    if (!waiters_.empty()) return handler;
    over_ = true;
    table_->Unlist(*this);
  }
  // Abandoned: nobody waits for the job any more.
  claim_->store(true);
  cancel_();
  return handler;
}

bool Flights::Flight::AddPlace(const std::string& client) {
  std::lock_guard lock(table_->mu);
  if (over_ || claim_->load()) return false;
  return places_.insert(client).second;
}

Flights::Ticket::Ticket(Ticket&& other) noexcept
    : flight_(std::move(other.flight_)),
      id_(other.id_),
      starter_(other.starter_),
      ctx_(std::move(other.ctx_)),
      end_(std::exchange(other.end_, 0)) {}

bool Flights::Ticket::Leave() {
  // The end's callback, which leaves too, is over once dropped.
  if (end_ != 0) ctx_.Unregister(std::exchange(end_, 0));
  return flight_ && flight_->Leave(id_) != nullptr;
}

}  // namespace glimpsor::server
