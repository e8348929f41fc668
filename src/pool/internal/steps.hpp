// The steps of one capture in a page that is ready for it: viewport, navigation, the wait for the
// body, the probe, the screenshot. Each step either holds or ends the capture with the message the
// requester is told (one of the k*Failed below) around the failure behind it.
#pragma once

#include <string>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"

namespace glimpsor::pool {

struct Shared;

inline constexpr const char* kNavigateFailed = "unable to navigate to url";
inline constexpr const char* kEvaluateFailed = "unable to evaluate rendering";
inline constexpr const char* kCaptureFailed = "unable to capture rendered image";
inline constexpr const char* kNoWorker = "no capture worker is running";

// A failed capture inside the pool: a plain error whose text is `message`, what the requester is
// told, and whose cause is `cause` (not null), the failure behind it. The worker logs the cause
// under the message and delivers the two as one Server error.
errors::Err Failed(const char* message, errors::Err cause);

// Runs the capture steps for `url` in `page` within `ctx`, reporting the duration of each phase
// to the pool's observer. `stage` follows the step, so that an exception thrown inside a step
// ends the job with that step's message.
errors::Result<std::string> Shoot(const core::Context& ctx, Shared& shared, const std::string& url,
                                  browser::Page& page, const char*& stage);

}  // namespace glimpsor::pool
