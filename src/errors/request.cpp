#include "src/errors/request.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <random>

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
    // A generator per thread, seeded once from the system's random source: the plain
    // random_generator asks the kernel for every id, a system call on each request.
    thread_local boost::uuids::basic_random_generator<std::mt19937_64> gen;
    return boost::uuids::to_string(gen());
  } catch (...) {
    return {};
  }
}

}  // namespace glimpsor::request
