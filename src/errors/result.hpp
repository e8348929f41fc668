// Result<T>: a value, or the error that prevented it. It is how a failure travels inside the
// service: a function that can fail returns a Result (Result<void> when there is no value), its
// caller tests it, and the error (an Err, usually an Error record with a typed Code) is passed on,
// wrapped or answered with. The libraries under lib/ keep their own error types; the code that
// calls them turns their failures into Results at that boundary.
//
// One rule for null, for Result<T> and Status alike: a failure is never null, and a success is
// built explicitly (a value, or `Status()`). `nullptr` itself does not convert; a null Err that
// reaches a constructor anyway is a programming error: an assert in debug builds, and in every
// build a failure that says so, never a success.
#pragma once

#include <cassert>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "src/errors/error.hpp"

namespace glimpsor::errors {

// `failure` itself when it is not null; else the failure that stands for a missing one.
inline Err NotNull(Err failure) {
  assert(failure != nullptr);
  return failure != nullptr ? std::move(failure) : Plain("a failure without a reason");
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // A failure; `failure` must not be null.
  Result(Err failure) : v_(std::in_place_index<1>, NotNull(std::move(failure))) {}  // NOLINT
  Result(Error failure) : Result(Share(std::move(failure))) {}                      // NOLINT
  Result(std::nullptr_t) = delete;

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  // The failure; nullptr when the result holds a value.
  Err Failure() const { return Ok() ? nullptr : std::get<1>(v_); }
  // The failure's text; empty when the result holds a value.
  std::string Reason() const { return Ok() ? std::string() : std::get<1>(v_)->Text(); }

  T& Value() & {
    assert(Ok());
    return std::get<0>(v_);
  }
  const T& Value() const& {
    assert(Ok());
    return std::get<0>(v_);
  }
  T&& Value() && {
    assert(Ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(*this).Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

 private:
  std::variant<T, Err> v_;
};

// Success or the failure that prevented it.
template <>
class [[nodiscard]] Result<void> {
 public:
  // Success.
  Result() = default;
  // A failure; `failure` must not be null.
  Result(Err failure) : err_(NotNull(std::move(failure))) {}  // NOLINT: implicit by design
  Result(Error failure) : err_(Share(std::move(failure))) {}  // NOLINT
  Result(std::nullptr_t) = delete;

  bool Ok() const { return err_ == nullptr; }
  explicit operator bool() const { return Ok(); }
  Err Failure() const { return err_; }
  // The failure's text; empty for success.
  std::string Reason() const { return err_ ? err_->Text() : std::string(); }

 private:
  Err err_;
};

using Status = Result<void>;

}  // namespace glimpsor::errors
