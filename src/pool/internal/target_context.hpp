// The target's context of a capture (request.hpp's TargetContext, and a document sent in the
// request) in the driver's terms: what the request guard applies to the page's requests, and what
// is set in the page before it loads. A request without a context gives empty values, for which
// the driver sends nothing more than it always did.
//
// The pool's mark (mark.hpp) stays on every request: a user agent the caller gives, as the target
// context's or as a User-Agent header, is sent with the mark added to it.
#pragma once

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/target_access.hpp"
#include "src/errors/result.hpp"
#include "src/pool/request.hpp"

namespace glimpsor::pool {

// What the guard applies: the headers and login for the origin of `request.url` (the base address
// of a document sent in the request), and that document.
browser::TargetAccess AccessOf(const CaptureRequest& request);

// The user agent, locale and time zone the page is shown with.
browser::Identity IdentityOf(const TargetContext& target);

// Before the navigation: the page's identity and the request's cookies.
errors::Status ApplyTarget(const core::Context& ctx, browser::Page& page,
                           const CaptureRequest& request);

}  // namespace glimpsor::pool
