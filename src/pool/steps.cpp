/*
 * Takes one page from blank to PNG in a fixed order, stopping at the first step that fails. Before
 * each step `stage` is set to that step's message, which the caller can still read if the step
 * throws instead of returning a failure. A phase's duration is reported only when the phase
 * succeeded.
 */
#include "src/pool/internal/steps.hpp"

#include <utility>

#include "src/pool/capture.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

errors::Err Failed(const char* message, errors::Err cause) {
  return errors::Plain(message, std::move(cause));
}

errors::Result<std::string> Shoot(const core::Context& ctx, Shared& shared, const std::string& url,
                                  browser::Page& page, const char*& stage) {
  const config::Settings& settings = shared.settings;
  stage = kNavigateFailed;
  auto t0 = Clock::now();
  errors::Status s = page.SetViewport(ctx, settings.chromium_width, settings.chromium_height);
  // Each step runs only if the one before held, so `s` ends up with the first failure.
  if (s) s = page.Navigate(ctx, url);
  if (s) s = page.WaitVisible(ctx, "body");
  if (!s) return Failed(kNavigateFailed, s.Failure());
  shared.Phase("navigate", t0);

  // The address alone picks the probe; its selector is used for the screenshot even when its
  // expression is empty and the wait is skipped.
  Probe probe = ChooseProbe(url);
  if (!probe.expression.empty()) {
    // Polled until the page reports it has finished drawing; the job's time limit ends a page
    // that never does.
    stage = kEvaluateFailed;
    t0 = Clock::now();
    if (errors::Status done = page.WaitTrue(ctx, probe.expression); !done) {
      return Failed(kEvaluateFailed, done.Failure());
    }
    shared.Phase("render", t0);
  }

  stage = kCaptureFailed;
  t0 = Clock::now();
  auto png = page.ScreenshotElement(ctx, probe.selector, settings.max_capture_height,
                                    settings.max_capture_width);
  if (!png) return Failed(kCaptureFailed, png.Failure());
  shared.Phase("screenshot", t0);
  return std::move(*png);
}

}  // namespace glimpsor::pool
