// Shared by the pool tests: the memory log sink and a requester that
// waits for a job's delivery the way the image endpoint does (watching both queues and its context,
// never blocking on one queue).
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/context.hpp"
#include "src/config/config.hpp"
#include "src/errors/error.hpp"
#include "src/logger/logfile.hpp"
#include "src/logger/logger.hpp"
#include "src/pool/pool.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::pool::testing {

using MemorySink = glimpsor::testing::MemorySink;

// Everything a job delivered, read after the worker closed it (or the context ended).
struct Delivery {
  std::vector<errors::Err> errors;
  std::vector<std::string> images;
  bool closed = false;  // both queues were closed by the worker

  // The single error's record; nullptr unless exactly one error and no image was delivered.
  const errors::Error* OnlyError() const {
    return errors.size() == 1 && images.empty() ? errors::AsError(errors[0]) : nullptr;
  }
  const std::string* OnlyImage() const {
    return images.size() == 1 && errors.empty() ? &images[0] : nullptr;
  }
};

// Waits, woken by the queues' watchers and the context, until the worker has closed both queues;
// then drains them. The queues are taken from the job before it is handed to the pool (the worker
// may close the job before this runs).
inline Delivery Await(const std::shared_ptr<core::Chan<errors::Err>>& errs,
                      const std::shared_ptr<core::Chan<std::string>>& res,
                      const core::Context& ctx) {
  Delivery d;
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  auto wake = [&] {
    std::lock_guard lock(mu);
    signalled = true;
    cv.notify_all();
  };
  auto w1 = errs->Watch(wake);
  auto w2 = res->Watch(wake);
  auto reg = ctx.OnDone(wake);
  for (;;) {
    if ((errs->IsClosed() && res->IsClosed()) || ctx.Done()) break;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return signalled; });
    signalled = false;
  }
  errs->Unwatch(w1);
  res->Unwatch(w2);
  ctx.Unregister(reg);
  d.closed = errs->IsClosed() && res->IsClosed();
  while (auto e = errs->TryRecv())
    d.errors.push_back(*e);
  while (auto r = res->TryRecv())
    d.images.push_back(*r);
  return d;
}

}  // namespace glimpsor::pool::testing
