#include "src/pool/internal/intake.hpp"

#include "src/pool/internal/steps.hpp"

namespace glimpsor::pool {

std::optional<Admission> Intake::Refused(const std::shared_ptr<Capture>& c) const {
  if (!c || figures_.Closed()) return Admission::Closed;
  if (figures_.NoWorker()) return Admission::NoWorker;
  if (queue_limit_ > 0 && queue_.Len() >= static_cast<std::size_t>(queue_limit_)) {
    return Admission::QueueLimit;
  }
  return std::nullopt;
}

Admission Intake::Admitted(FairQueue::Status st) {
  switch (st) {
    case FairQueue::Status::Ok:
      // The last worker may have stopped between the check and the send: then nothing would take
      // it.
      if (figures_.NoWorker()) FailQueued();
      figures_.Changed();
      return Admission::Queued;
    case FairQueue::Status::Full:
      return Admission::Full;
    case FairQueue::Status::ClientFull:
      return Admission::ClientLimit;
    case FairQueue::Status::ContextDone:
      return Admission::Ended;
    default:  // Closed: by the pool's close, or for the line when the last worker stopped
      return !figures_.Closed() && figures_.NoWorker() ? Admission::NoWorker : Admission::Closed;
  }
}

void Intake::WorkerDown() {
  figures_.AddDown(1);
  if (figures_.NoWorker() && !figures_.Closed()) {
    FailQueued();
    figures_.Changed();
  }
}

void Intake::WorkerUp() {
  figures_.AddDown(-1);
}

void Intake::FailQueued() {
  // The line first: a job in line would otherwise take a place freed below, only to fail too.
  queue_.Dismiss();
  while (auto job = queue_.TryRecv()) {
    if (*job) (*job)->Result().Deliver(errors::New(errors::ErrUnavailable, kNoWorker));
  }
}

}  // namespace glimpsor::pool
