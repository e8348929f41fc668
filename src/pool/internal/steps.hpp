// The steps of one capture in a page that is ready for it: the viewport and media the request
// asks for, the target's identity and cookies (target_context.hpp), navigation (or the document
// sent in the request), the wait for the body, the probe, the element and delay the request waits
// for, the screenshot. Each step either holds or ends the capture with the message the requester
// is told (one of the k*Failed below) around the failure behind it.
//
// What a request does not ask for is what a plain page address always got: the configured
// viewport at scale 1, the page's own media, the probe's element as a PNG on the page's own
// background. The driver sends the same commands for it as before options existed, and a page
// reused for the next job (the page mode) keeps none of the previous job's emulation.
#pragma once

#include <string>

#include "lib/core/context.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/intercept.hpp"
#include "src/config/config.hpp"
#include "src/errors/result.hpp"
#include "src/pool/picture.hpp"
#include "src/pool/request.hpp"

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

// The requests `edits` asks not to load, as the page's request guard takes them: each resource
// type the endpoint names ("image", "xhr", "other", …) as the browser's types, and the URL patterns
// as they are; block_ads as the ad filter of `settings`' blocker directory and lists.
browser::Blocklist BlocklistOf(const PageEdits& edits, const config::Settings& settings);

// Runs the capture steps for `request` in `page` within `ctx`, reporting the duration of each
// phase to the pool's observer. `stage` follows the step, so that an exception thrown inside a
// step ends the job with that step's message.
//
// Failures: the viewport, the navigation and the wait for the body fail with kNavigateFailed; the
// probe, the element waited for (`wait_for`) and the delay with kEvaluateFailed; the screenshot
// (its element, `selector`, included: an invalid one fails at once), or a document's printing,
// with kCaptureFailed. The page edits come right after the wait for the body: an invalid selector
// in them, a click whose element never shows and consent rules that cannot be read fail with
// kEvaluateFailed, a script with "unable to run script: <what it threw>". The job's time limit ends
// each wait.
errors::Result<Picture> Shoot(const core::Context& ctx, Shared& shared,
                              const CaptureRequest& request, browser::Page& page,
                              const char*& stage);

}  // namespace glimpsor::pool
