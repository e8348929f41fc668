#include "src/pool/internal/fair_queue.hpp"

#include <algorithm>
#include <utility>

#include "lib/core/wait.hpp"

namespace glimpsor::pool {

FairQueue::FairQueue(std::size_t capacity, std::size_t client_limit)
    : cap_(std::max<std::size_t>(capacity, 1)), client_limit_(client_limit) {}

FairQueue::~FairQueue() {
  Close();
}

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

void FairQueue::Admit(const core::Context& ctx, Job job, Admitted done) {
  std::uint64_t id = 0;
  Status st = Status::Ok;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      st = Status::Closed;
    } else if (!ClientRoom(job->Client())) {
      st = Status::ClientFull;
    } else if (line_.empty() && len_ < cap_) {
      Push(std::move(job));
    } else {
      id = next_waiter_++;
      line_.emplace(id, Waiter{std::move(job), std::move(done), ctx});
    }
  }
  // Moved into the line only when it got an id: here it is still the caller's.
  if (id == 0) return done(st);  // NOLINT(bugprone-use-after-move)
  // Registered once in line, without the lock: an end that came first runs here, at once.
  const core::Context::Registration end = ctx.OnDone([this, id] { Leave(id); });
  {
    std::lock_guard lock(mu_);
    if (auto it = line_.find(id); it != line_.end()) {
      it->second.end = end;
      return;
    }
  }
  // It left the line meanwhile; whoever took it out did not know the registration.
  ctx.Unregister(end);
}

void FairQueue::Dismiss() {
  Left left;
  {
    std::lock_guard lock(mu_);
    EndLine(Status::Closed, left);
  }
  Complete(left);
}

std::size_t FairQueue::InLine() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

std::optional<FairQueue::Job> FairQueue::Recv(const core::Context& ctx, Status* status) {
  std::optional<Job> out;
  Left left;
  Status st = core::WaitThen(
      mu_, receivers_, ctx, Status::ContextDone, [&] { return closed_ || len_ > 0; },
      [&] { return Take(out, left); });
  Complete(left);
  if (status != nullptr) *status = st;
  return out;
}

std::optional<FairQueue::Job> FairQueue::TryRecv(Status* status) {
  std::optional<Job> out;
  Left left;
  Status st = Status::Empty;
  {
    std::lock_guard lock(mu_);
    if (len_ > 0 || closed_) st = Take(out, left);
  }
  Complete(left);
  if (status != nullptr) *status = st;
  return out;
}

void FairQueue::Close() {
  Left left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    EndLine(Status::Closed, left);
    receivers_.notify_all();
    senders_.notify_all();
  }
  Complete(left);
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

FairQueue::Job FairQueue::Pop(Left& left) {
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
  Refill(left);
  // Every blocked sender looks again: the room freed may be for the one client that some of them
  // wait for. (The line comes first: while it is not empty, the place freed went to it.)
  senders_.notify_all();
  return job;
}

FairQueue::Status FairQueue::Take(std::optional<Job>& out, Left& left) {
  if (len_ == 0) return Status::Closed;
  out.emplace(Pop(left));
  return Status::Ok;
}

void FairQueue::Refill(Left& left) {
  while (!line_.empty() && len_ < cap_) {
    auto first = line_.extract(line_.begin());
    Waiter& w = first.mapped();
    if (ClientRoom(w.job->Client())) {
      Push(w.job);
    } else {
      w.status = Status::ClientFull;
    }
    left.push_back(std::move(w));
  }
}

void FairQueue::EndLine(Status status, Left& left) {
  for (auto& [id, w] : line_) {
    w.status = status;
    left.push_back(std::move(w));
  }
  line_.clear();
}

void FairQueue::Complete(Left& left) {
  for (Waiter& w : left) {
    w.ctx.Unregister(w.end);
    w.done(w.status);
  }
}

void FairQueue::Leave(std::uint64_t id) {
  Waiter w;
  {
    std::lock_guard lock(mu_);
    auto it = line_.find(id);
    if (it == line_.end()) return;
    w = std::move(it->second);
    line_.erase(it);
  }
  // Its registration is the one running now: nothing to drop.
  w.done(Status::ContextDone);
}

}  // namespace glimpsor::pool
