// Status and Result: how the driver reports failures. A failure carries a short English reason
// ("websocket url timeout reached", "page load error net::ERR_CONNECTION_REFUSED"); the caller
// decides how to wrap or log it.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace glimpsor::browser {

class Status {
 public:
  enum class Kind {
    Ok,
    Failed,    // the operation failed
    Protocol,  // the browser answered a command with an error (may be transient, e.g. while a
               // page is being replaced by a navigation)
  };

  Status() = default;
  static Status Fail(std::string reason) { return Status(Kind::Failed, std::move(reason)); }
  static Status ProtocolError(std::string reason) {
    return Status(Kind::Protocol, std::move(reason));
  }

  bool Ok() const { return kind_ == Kind::Ok; }
  explicit operator bool() const { return Ok(); }
  Kind GetKind() const { return kind_; }
  // Empty for success.
  const std::string& Reason() const { return reason_; }

 private:
  Status(Kind k, std::string reason) : kind_(k), reason_(std::move(reason)) {}
  Kind kind_ = Kind::Ok;
  std::string reason_;
};

// A value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status failure) : status_(std::move(failure)) { assert(!status_.Ok()); }  // NOLINT

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  const Status& GetStatus() const { return status_; }
  const std::string& Reason() const { return status_.Reason(); }

  T& Value() & {
    assert(Ok());
    return *value_;
  }
  const T& Value() const& {
    assert(Ok());
    return *value_;
  }
  T&& Value() && {
    assert(Ok());
    return std::move(*value_);
  }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace glimpsor::browser
