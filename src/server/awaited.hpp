// Awaited: the one bridge from a callback that other threads call to a coroutine on an I/O loop.
//
// `co_await Awaited<T>(start)` calls `start` with a callback `void(T)` and suspends the coroutine
// until the callback is first called, from any thread (with a lock held too: it only posts), then
// resumes it on its own executor with that value; later calls are dropped. `start` runs before
// the coroutine suspends and must see to it that the callback is called once: a coroutine whose
// callback is dropped uncalled never resumes (its frame goes with the last copy of the callback).
#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "src/server/http.hpp"

namespace glimpsor::server {

template <class T, class Start>
asio::awaitable<T> Awaited(Start start) {
  auto initiate = [&start](auto handler) {
    struct Slot {
      std::atomic<bool> fired{false};
      decltype(handler) resume;
    };
    auto slot = std::make_shared<Slot>(false, std::move(handler));
    start(std::function<void(T)>([slot](T value) {
      if (slot->fired.exchange(true)) return;
      auto ex = asio::get_associated_executor(slot->resume);
      asio::post(ex, [resume = std::move(slot->resume), value = std::move(value)]() mutable {
        std::move(resume)(std::move(value));
      });
    }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      initiate, asio::use_awaitable);
}

}  // namespace glimpsor::server
