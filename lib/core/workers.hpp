// WorkerGroup: a fixed set of threads that each run one body in a context of their own.
//
// The group owns the threads and their cancel functions. Cancel ends every worker's context and
// returns at once; Join waits for the bodies to return (bounded by a context, or not at all for the
// destructor's join). A body that drops the last reference to the group's owner may run the
// destructor on its own thread: that thread is detached instead of joined, so the group never
// joins itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/core/context.hpp"

namespace core {

class WorkerGroup {
 public:
  using Body = std::function<void(const Context&)>;

  WorkerGroup() = default;
  ~WorkerGroup();  // Cancel, then join every thread except the calling one
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts `n` threads, each running `body` with its own child of `parent`. Returns how many
  // started: a thread that cannot be created stops the loop, and the caller decides what that
  // means.
  std::size_t Start(std::size_t n, const Body& body, const Context& parent = Context::Background());

  // Ends every worker's context. Does not wait. Idempotent.
  void Cancel();

  // Waits until every body has returned or `ctx` ends; true when they all have.
  bool Wait(const Context& ctx);

  // Joins every thread except the calling one (which is detached). Call after Cancel, or after
  // whatever makes the bodies return.
  void Join();

  // Bodies that have not returned yet.
  std::size_t Running() const;

 private:
  // Shared with the threads, so that a detached thread may finish after the group is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::vector<CancelFunc> cancels;
    std::vector<std::thread> threads;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace core
