// How the driver reports failures: the service's Status and Result (src/errors/result.hpp). A
// failure's text is a short English reason ("websocket url timeout reached", "page load error
// net::ERR_CONNECTION_REFUSED"); the caller decides how to wrap or log it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "src/errors/error.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::browser {

using Status = errors::Status;
template <class T>
using Result = errors::Result<T>;

// A failure with the given reason.
inline errors::Err Fail(std::string reason) {
  return errors::Plain(std::move(reason));
}

// The browser answered a command with an error. It may be transient, e.g. while a page is being
// replaced by a navigation, so a caller that polls may try again.
class ProtocolError : public errors::PlainError {
 public:
  using PlainError::PlainError;
};

// A protocol error with the given reason.
inline errors::Err ProtocolFailure(std::string reason) {
  return std::make_shared<const ProtocolError>(std::move(reason));
}

// Whether `s` failed with a protocol error.
inline bool IsProtocolError(const Status& s) {
  return errors::Is<ProtocolError>(s.Failure());
}

}  // namespace glimpsor::browser
