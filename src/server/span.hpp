// The request's span travels in the request's context under SpanKey.
#pragma once

#include <opentracing/span.h>

#include <memory>

#include "src/core/context.hpp"

namespace glimpsor::server {

struct SpanKey {};

inline core::Context ContextWithSpan(const core::Context& ctx,
                                     std::shared_ptr<opentracing::Span> span) {
  return core::Context::WithValue(ctx, SpanKey{}, std::move(span));
}

// The span stored in `ctx`, or nullptr.
inline std::shared_ptr<opentracing::Span> SpanFromContext(const core::Context& ctx) {
  if (const std::any* v = ctx.Value(SpanKey{})) {
    if (const auto* s = std::any_cast<std::shared_ptr<opentracing::Span>>(v)) return *s;
  }
  return nullptr;
}

}  // namespace glimpsor::server
