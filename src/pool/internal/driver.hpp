// The pool's boundary with the browser driver: the one place where a failure of the driver
// (browser::Status, src/browser/result.hpp) becomes an error of the service. The driver's reason
// is the error's text.
#pragma once

#include "src/browser/result.hpp"
#include "src/errors/error.hpp"

namespace glimpsor::pool {

// nullptr for success.
inline errors::Err ToErr(const browser::Status& s) {
  return s ? nullptr : errors::Plain(s.Reason());
}
template <class T>
errors::Err ToErr(const browser::Result<T>& r) {
  return ToErr(r.GetStatus());
}

}  // namespace glimpsor::pool
