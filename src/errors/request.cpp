#include "src/errors/request.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace glimpsor::request {

std::pair<std::string, errors::Err> ContextTraceID(const core::Context& ctx) {
  if (const std::any* v = ctx.Value(CtxKeyTraceID)) {
    if (const auto* s = std::any_cast<std::string>(v)) return {*s, nullptr};
  }
  return {"", errors::Share(
                  errors::New(errors::ErrContext, "unable to extract trace ID from context"))};
}

std::string NewTraceID() {
  try {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (...) {
    return {};
  }
}

}  // namespace glimpsor::request
