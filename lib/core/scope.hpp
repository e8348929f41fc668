// AtExit runs a function when it goes out of scope, however the scope is left: a return, an
// exception, or the destruction of a coroutine frame suspended inside it. It cannot be copied or
// moved, so the function runs exactly once, where the object was declared. The function must not
// throw.
#pragma once

#include <utility>

namespace core {

template <class F>
class [[nodiscard]] AtExit {
 public:
  explicit AtExit(F f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F f_;
};

}  // namespace core
