// Shared by the pool tests: the memory log sink and a requester that waits for a job's result the
// way the image endpoint does (a handler registered on the job, and the end of its own context),
// never blocking inside the pool.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/core/context.hpp"
#include "src/errors/error.hpp"
#include "src/errors/result.hpp"
#include "src/pool/capture.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::pool::testing {

using MemorySink = glimpsor::testing::MemorySink;

// What a job delivered by the end of the wait: its one result, or nothing.
struct Delivery {
  std::optional<errors::Result<Picture>> result;

  bool Delivered() const { return result.has_value(); }
  // The error's record; nullptr unless an error was delivered.
  const errors::Error* Error() const {
    return result && !result->Ok() ? errors::AsError(result->Failure()) : nullptr;
  }
  // The image's bytes; nullptr unless an image was delivered.
  const std::string* Image() const { return result && result->Ok() ? &(*result)->bytes : nullptr; }
  // The picture with what the capture says about it; nullptr unless an image was delivered.
  const Picture* Shot() const { return result && result->Ok() ? &**result : nullptr; }
  // For failure messages: "no delivery", "an image of N bytes" or the error's text.
  std::string Describe() const {
    if (!result) return "no delivery";
    if (result->Ok()) return "an image of " + std::to_string((*result)->bytes.size()) + " bytes";
    return result->Failure()->Text();
  }
};

// Registers a handler on the job and waits until it was called or `ctx` ends. The handler holds
// only what it shares with this wait, so it may run after the wait gave up.
inline Delivery Await(Capture& job, const core::Context& ctx) {
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<errors::Result<Picture>> result;
  };
  auto box = std::make_shared<Box>();
  job.Result().OnDone([box](errors::Result<Picture> r) {
    std::lock_guard lock(box->mu);
    box->result.emplace(std::move(r));
    box->cv.notify_all();
  });
  auto reg = ctx.OnDone([box] {
    std::lock_guard lock(box->mu);
    box->cv.notify_all();
  });
  Delivery d;
  {
    std::unique_lock lock(box->mu);
    box->cv.wait(lock, [&] { return box->result.has_value() || ctx.Done(); });
    d.result = std::move(box->result);
  }
  ctx.Unregister(reg);
  return d;
}

}  // namespace glimpsor::pool::testing
