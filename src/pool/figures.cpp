#include "src/pool/internal/figures.hpp"

#include <algorithm>

namespace glimpsor::pool {

namespace {

void Add(std::atomic<std::size_t>& figure, int delta) {
  if (delta >= 0) {
    figure += static_cast<std::size_t>(delta);
  } else {
    figure -= static_cast<std::size_t>(-delta);
  }
}

}  // namespace

Load LoadFigures::Get() const {
  Load l;
  l.queued = queue_.Len();
  l.clients = queue_.Clients();
  l.limit = queue_.Cap();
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

void LoadFigures::AddBusy(int delta) {
  Add(busy_, delta);
  Changed();
}

void LoadFigures::AddLive(int delta) {
  Add(live_, delta);
  Changed();
}

void LoadFigures::AddBrowsers(int delta) {
  Add(browsers_, delta);
  Changed();
}

void LoadFigures::AddDown(int delta) {
  Add(down_, delta);
  Changed();
}

bool LoadFigures::NoWorker() const {
  const std::size_t n = started_;
  return n > 0 && down_ >= n;
}

}  // namespace glimpsor::pool
