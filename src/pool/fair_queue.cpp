#include "src/pool/internal/fair_queue.hpp"

#include <algorithm>
#include <utility>

#include "lib/core/wait.hpp"

namespace glimpsor::pool {

FairQueue::FairQueue(std::size_t capacity, std::size_t client_limit)
    : cap_(std::max<std::size_t>(capacity, 1)), client_limit_(client_limit) {}

FairQueue::Status FairQueue::TrySend(Job job) {
  std::lock_guard lock(mu_);
  if (closed_) return Status::Closed;
  if (!ClientRoom(job->Client())) return Status::ClientFull;
  if (len_ >= cap_) return Status::Full;
  Push(std::move(job));
  return Status::Ok;
}

FairQueue::Status FairQueue::Send(const core::Context& ctx, Job job) {
  const std::string& client = job->Client();
  return core::WaitThen(
      mu_, senders_, ctx, Status::ContextDone,
      [&] { return closed_ || (len_ < cap_ && ClientRoom(client)); },
      [&] {
        if (closed_) return Status::Closed;
        Push(std::move(job));
        return Status::Ok;
      });
}

std::optional<FairQueue::Job> FairQueue::Recv(const core::Context& ctx, Status* status) {
  std::optional<Job> out;
  Status st = core::WaitThen(
      mu_, receivers_, ctx, Status::ContextDone, [&] { return closed_ || len_ > 0; },
      [&] { return Take(out); });
  if (status != nullptr) *status = st;
  return out;
}

std::optional<FairQueue::Job> FairQueue::TryRecv(Status* status) {
  std::optional<Job> out;
  std::lock_guard lock(mu_);
  Status st = len_ == 0 && !closed_ ? Status::Empty : Take(out);
  if (status != nullptr) *status = st;
  return out;
}

void FairQueue::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  receivers_.notify_all();
  senders_.notify_all();
}

bool FairQueue::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t FairQueue::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

std::size_t FairQueue::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool FairQueue::ClientRoom(const std::string& client) const {
  if (client_limit_ == 0) return true;
  auto it = clients_.find(client);
  return it == clients_.end() || it->second.size() < client_limit_;
}

void FairQueue::Push(Job job) {
  // The client's name stays valid: the job, which holds it, is not destroyed by the move.
  auto [it, joined] = clients_.try_emplace(job->Client());
  it->second.push_back(std::move(job));
  // Elements of the map keep their address when it rehashes, so the ring may point at them.
  if (joined) ring_.push_back(&*it);
  ++len_;
  receivers_.notify_one();
}

FairQueue::Job FairQueue::Pop() {
  Map::value_type* next = ring_.front();
  ring_.pop_front();
  std::deque<Job>& jobs = next->second;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  --len_;
  if (jobs.empty()) {
    clients_.erase(clients_.find(next->first));  // by position: the key lives in the element
  } else {
    ring_.push_back(next);
  }
  // Every sender looks again: the room freed may be for the one client that some of them wait for.
  senders_.notify_all();
  return job;
}

FairQueue::Status FairQueue::Take(std::optional<Job>& out) {
  if (len_ == 0) return Status::Closed;
  out.emplace(Pop());
  return Status::Ok;
}

}  // namespace glimpsor::pool
