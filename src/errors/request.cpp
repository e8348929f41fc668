#include "src/errors/request.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <random>

#include "lib/core/random.hpp"

namespace glimpsor::request {

const std::string* FindTraceID(const core::Context& ctx) {
  const std::any* v = ctx.Value(CtxKeyTraceID);
  return v ? std::any_cast<std::string>(v) : nullptr;
}

errors::Result<std::string> ContextTraceID(const core::Context& ctx) {
  if (const std::string* s = FindTraceID(ctx)) return *s;
  return errors::New(errors::ErrContext, "unable to extract trace ID from context");
}

std::string NewTraceID() {
  try {
    // A generator per thread, each seeded from the system's random source when the thread first
    // asks: no two threads or processes share a sequence, and only the first id of a thread
    // costs a system call (the plain random_generator makes one for every id).
    thread_local std::mt19937_64 engine = core::SeededEngine();
    thread_local boost::uuids::basic_random_generator<std::mt19937_64> gen(engine);
    return boost::uuids::to_string(gen());
  } catch (...) {
    return {};
  }
}

}  // namespace glimpsor::request
