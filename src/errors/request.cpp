#include "src/errors/request.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <random>
#include <source_location>
#include <string_view>

#include "lib/core/random.hpp"

namespace glimpsor::request {

const std::string* FindTraceID(const core::Context& ctx) {
  const std::any* v = ctx.Value(CtxKeyTraceID);
  return v ? std::any_cast<std::string>(v) : nullptr;
}

namespace {

// The text stored under `key`, or the Context error "unable to extract <what> from context" made
// by `where` (the reader that asked).
errors::Result<std::string> ContextText(
    const core::Context& ctx, ContextKey key, std::string_view what,
    std::source_location where = std::source_location::current()) {
  if (const std::any* v = ctx.Value(key)) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return errors::New(errors::ErrContext, "unable to extract " + std::string(what) + " from context",
                     where);
}

}  // namespace

errors::Result<std::string> ContextTraceID(const core::Context& ctx) {
  return ContextText(ctx, CtxKeyTraceID, "trace ID");
}

errors::Result<std::string> ContextToken(const core::Context& ctx) {
  return ContextText(ctx, CtxKeyToken, "access token");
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
