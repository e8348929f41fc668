// The service's error model.
//
// Every error that leaves a subsystem is an `Error`: a `Code` (name + HTTP status), a message, the
// operation that created it, the host name, the creation time and an optional cause. Its text is
// its compact JSON form, so log lines and wrapped messages show the whole record.
//
// Errors travel as `Err` (a shared pointer to any error; nullptr means "no error"), the way
// functions report failure across module boundaries. A plain failure from the platform or a library
// that is not an `Error` record is a `PlainError`, made with `Plain`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "lib/core/context.hpp"
#include "lib/core/json.hpp"

namespace glimpsor::errors {

class Base;
using Err = std::shared_ptr<const Base>;

// Anything that can be reported as an error.
class Base {
 public:
  virtual ~Base() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The error this one wraps, if any.
  virtual Err Unwrap() const { return nullptr; }
};

// A failure that carries only a message (and optionally the failure it wraps).
class PlainError : public Base {
 public:
  explicit PlainError(std::string msg, Err cause = nullptr)
      : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Text() const override { return msg_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string msg_;
  Err cause_;
};

// Whether `err`, or an error it wraps, is a T.
template <class T>
bool Is(const Err& err) {
  for (Err e = err; e; e = e->Unwrap()) {
    if (dynamic_cast<const T*>(e.get()) != nullptr) return true;
  }
  return false;
}

// A plain error with the given text; `cause` is kept as the wrapped error.
Err Plain(std::string msg, Err cause = nullptr);

// A code name plus the HTTP status of responses that carry it. Codes are compared as values
// (`e.code == errors::ErrMaintenance`), never by reading a message.
struct Code {
  std::string name;
  int status = 0;

  bool operator==(const Code&) const = default;
};

inline const Code ErrContext{"Context", 500};
inline const Code ErrContextCanceled{"ContextCanceled", 500};
inline const Code ErrContextTerminated{"ContextTerminated", 500};
inline const Code ErrContextTimeout{"ContextTimeout", 500};
inline const Code ErrRill{"Rill", 500};
inline const Code ErrInvalidHeader{"InvalidHeader", 400};
inline const Code ErrInvalidParameter{"InvalidParameter", 400};
inline const Code ErrLog{"Log", 500};
inline const Code ErrMaintenance{"Maintenance", 503};
// A request for a host name the service does not answer for (GLIMPSOR_SERVER_HOSTS).
inline const Code ErrMisdirected{"Misdirected", 421};
inline const Code ErrNotFound{"NotFound", 404};
inline const Code ErrPayloadTooLarge{"PayloadTooLarge", 413};
inline const Code ErrServer{"Server", 500};
inline const Code ErrStats{"Stats", 500};
inline const Code ErrTooManyRequests{"TooManyRequests", 429};
inline const Code ErrTrace{"Trace", 500};
inline const Code ErrUnavailable{"Unavailable", 503};
inline const Code ErrUnauthorized{"Unauthorized", 401};
inline const Code ErrBadGateway{"BadGateway", 502};

// The text of a cause that was not an `Error`, as it appears nested in an `Error`.
class ErrorString : public Base {
 public:
  explicit ErrorString(std::string msg) : msg(std::move(msg)) {}
  std::string Text() const override;  // {"message":"..."}
  core::OrderedJson Json() const;

  std::string msg;
};

// A listener's address is taken by another process: told apart by its type, not by its text. Like
// every ErrorString it is already in the form Wrap gives a plain cause, so Wrap keeps it as it is.
class AddressInUseError : public ErrorString {
 public:
  using ErrorString::ErrorString;
};

class Error : public Base {
 public:
  Code code;
  std::string msg;        // message for people
  std::string proc;       // operation that created the error, module first ("server::GetImage")
  std::string svr;        // host name; empty when it cannot be read
  std::int64_t time = 0;  // creation time, Unix seconds
  Err err;                // the cause, may be absent

  // The compact JSON form: members in the order above, empty ones left out ("code" always there).
  std::string Text() const override;
  Err Unwrap() const override { return err; }
  core::OrderedJson Json() const;
};

// Shares an `Error` as an `Err`.
inline Err Share(Error e) {
  return std::make_shared<const Error>(std::move(e));
}

// The `Error` behind `e`, or nullptr when `e` is absent or not an `Error` record.
const Error* AsError(const Err& e);

// A new error. A status outside 200..511 becomes 500.
Error New(const Code& code, std::string msg,
          std::source_location where = std::source_location::current());

// A new error around `cause`. When the cause is an `Error`, the result keeps the cause's code and
// time; otherwise the cause's text is kept as an `ErrorString`.
Error Wrap(const Err& cause, const Code& code, std::string msg,
           std::source_location where = std::source_location::current());
inline Error Wrap(const Error& cause, const Code& code, std::string msg,
                  std::source_location where = std::source_location::current()) {
  return Wrap(Share(cause), code, std::move(msg), where);
}

// Why `ctx` ended: ContextCanceled, ContextTimeout or ContextTerminated; nullopt while it is live.
std::optional<Error> Context(const core::Context& ctx);

// The qualified name of the function in `where`, without return type, parameters or the
// project's top namespace ("server::GetImage").
std::string ProcName(const std::source_location& where);

}  // namespace glimpsor::errors
