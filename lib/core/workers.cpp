/*
 * Runs one body on several threads and tracks them in a shared state: a count of running bodies,
 * the threads and their cancel functions, all under one mutex. Each worker lowers the count when
 * its body returns and wakes the waiters. Cancel must precede Join when the bodies only stop once
 * their context ends.
 */
#include "lib/core/workers.hpp"

#include <system_error>
#include <utility>

namespace core {

WorkerGroup::~WorkerGroup() {
  Cancel();
  Join();
}

std::size_t WorkerGroup::Start(std::size_t n, const Body& body, const Context& parent) {
  std::size_t started = 0;
  for (; started < n; ++started) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    std::lock_guard lock(st_->mu);
    ++st_->running;
    try {
      st_->threads.emplace_back([st = st_, body, ctx = ctx] {
        body(ctx);
        std::lock_guard done(st->mu);
        --st->running;
        st->cv.notify_all();
      });
    } catch (const std::system_error&) {
      // Without undoing the count, Wait would never see zero.
      --st_->running;
      cancel();
      break;
    }
    st_->cancels.push_back(std::move(cancel));
  }
  return started;
}

void WorkerGroup::Cancel() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(st_->mu);
    cancels = st_->cancels;
  }
  // Called outside the lock: a context's end runs callbacks that may reach back into the group.
  for (auto& cancel : cancels)
    cancel();
}

bool WorkerGroup::Wait(const Context& ctx) {
  // Registered before taking the mutex, because an already ended context runs the callback at once
  // on this thread, and it locks the same mutex.
  auto reg = ctx.OnDone([st = st_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  bool all;
  {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->running == 0 || ctx.Done(); });
    all = st_->running == 0;
  }
  ctx.Unregister(reg);
  return all;
}

void WorkerGroup::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(st_->mu);
    // Joining happens outside the lock, since each finishing worker needs the mutex to lower the
    // count.
    threads.swap(st_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t WorkerGroup::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

}  // namespace core
