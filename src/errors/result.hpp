// Result<T>: a value, or the error that prevented it. It is how a failure travels inside the
// service: a function that can fail returns a Result (Result<void> when there is no value), its
// caller tests it, and the error (an Err, usually an Error record with a typed Code) is passed on,
// wrapped or answered with. The libraries under lib/ keep their own error types; the code that
// calls them turns their failures into Results at that boundary.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "src/errors/error.hpp"

namespace glimpsor::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // A failure; `failure` must not be null.
  Result(Err failure) : v_(std::in_place_index<1>, std::move(failure)) {  // NOLINT
    assert(std::get<1>(v_) != nullptr);
  }
  Result(Error failure) : Result(Share(std::move(failure))) {}  // NOLINT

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
  Result() = default;
  // nullptr is success, so that an Err returned by older code converts as it means.
  Result(Err failure) : err_(std::move(failure)) {}           // NOLINT: implicit by design
  Result(Error failure) : err_(Share(std::move(failure))) {}  // NOLINT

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
