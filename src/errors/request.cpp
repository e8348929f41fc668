#include "src/errors/request.hpp"

namespace glimpsor::request {

std::pair<std::string, errors::Err> ContextTraceID(const core::Context& ctx) {
  if (const std::any* v = ctx.Value(CtxKeyTraceID)) {
    if (const auto* s = std::any_cast<std::string>(v)) return {*s, nullptr};
  }
  return {"", errors::Share(
                  errors::New(errors::ErrContext, "unable to extract trace ID from context"))};
}

}  // namespace glimpsor::request
