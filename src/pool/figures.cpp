/*
 * Builds load snapshots from the queue's counts and the atomic figures, and gives the observer a
 * fresh one after each change.
 */
#include "src/pool/internal/figures.hpp"

#include <algorithm>

namespace glimpsor::pool {

Load LoadFigures::Get() const {
  Load l;
  l.queued = queue_.Len();
  l.clients = queue_.Clients();
  l.limit = queue_.Cap();
  // The tighter bound wins: capacity 100 with a limit of 30 reports 30, with 0 it reports 100.
  if (queue_limit_ > 0)
    l.limit = std::min<std::size_t>(l.limit, static_cast<std::size_t>(queue_limit_));
  l.busy = busy_;
  l.live = live_;
  l.browsers = browsers_;
  l.closed = closed_;
  l.no_worker = NoWorker();
  return l;
}

void LoadFigures::Changed() const {
  if (observer_) observer_->LoadChanged(Get());
}

void LoadFigures::Change(std::atomic<std::size_t>& figure, int delta) {
  if (delta >= 0) {
    figure += static_cast<std::size_t>(delta);
  } else {
    figure -= static_cast<std::size_t>(-delta);
  }
  Changed();
}

bool LoadFigures::NoWorker() const {
  const std::size_t n = started_;
  // Before SetStarted both counts are 0, and 0 >= 0 alone would make Intake refuse jobs as
  // NoWorker.
  return n > 0 && down_ >= n;
}

}  // namespace glimpsor::pool
