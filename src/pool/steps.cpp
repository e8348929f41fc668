#include "src/pool/internal/steps.hpp"

#include <utility>

#include "src/errors/error.hpp"
#include "src/pool/capture.hpp"
#include "src/pool/internal/shared.hpp"

namespace glimpsor::pool {

namespace {

browser::Viewport ViewportOf(const CaptureOptions& o, const config::Settings& settings) {
  return {o.width.value_or(settings.chromium_width), o.height.value_or(settings.chromium_height),
          o.scale.value_or(1.0)};
}

browser::MediaEmulation MediaOf(const CaptureOptions& o) {
  browser::MediaEmulation m;
  if (o.media == Media::Screen) m.media = browser::Media::Screen;
  if (o.media == Media::Print) m.media = browser::Media::Print;
  if (o.color_scheme == ColorScheme::Light) m.color_scheme = browser::ColorScheme::Light;
  if (o.color_scheme == ColorScheme::Dark) m.color_scheme = browser::ColorScheme::Dark;
  return m;
}

browser::ImageFormat FormatOf(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg:
      return browser::ImageFormat::Jpeg;
    case ImageFormat::Webp:
      return browser::ImageFormat::Webp;
    default:
      return browser::ImageFormat::Png;
  }
}

// What is captured: the element the request names, else the probe's, or the whole document.
browser::ShotOptions ShotOf(const CaptureOptions& o, const Probe& probe,
                            const config::Settings& settings) {
  browser::ShotOptions shot;
  shot.selector = o.selector.empty() ? probe.selector : o.selector;
  shot.full_page = o.full_page;
  shot.format = FormatOf(o.format);
  shot.quality = o.EffectiveQuality();
  shot.transparent = o.Transparent();
  shot.max_width = settings.max_capture_width;
  shot.max_height = settings.max_capture_height;
  return shot;
}

// Waits out `delay`; fails when `ctx` ends first.
errors::Status Pause(const core::Context& ctx, std::chrono::milliseconds delay) {
  if (delay.count() <= 0 || !ctx.WaitFor(delay)) return {};
  return errors::Plain("the delay was cut short: " + errors::Context(ctx)->msg);
}

// The waits before the screenshot, reported together as the "render" phase: the probe's flag
// (polled until the page reports it has finished drawing), then the element and the delay the
// request asks for. The job's time limit ends a page that never gets there.
errors::Status AwaitRendering(const core::Context& ctx, Shared& shared, browser::Page& page,
                              const Probe& probe, const CaptureOptions& o) {
  if (probe.expression.empty() && o.wait_for.empty() && o.delay.count() <= 0) return {};
  const auto t0 = Clock::now();
  errors::Status s;
  if (!probe.expression.empty()) s = page.WaitTrue(ctx, probe.expression);
  if (s && !o.wait_for.empty()) s = page.WaitVisible(ctx, o.wait_for);
  if (s) s = Pause(ctx, o.delay);
  if (s) shared.Phase("render", t0);
  return s;
}

}  // namespace

errors::Err Failed(const char* message, errors::Err cause) {
  return errors::Plain(message, std::move(cause));
}

errors::Result<Picture> Shoot(const core::Context& ctx, Shared& shared,
                              const CaptureRequest& request, browser::Page& page,
                              const char*& stage) {
  const config::Settings& settings = shared.settings;
  const CaptureOptions& options = request.options;
  stage = kNavigateFailed;
  auto t0 = Clock::now();
  errors::Status s = page.SetViewport(ctx, ViewportOf(options, settings), MediaOf(options));
  if (s) s = page.Navigate(ctx, request.url);
  if (s) s = page.WaitVisible(ctx, "body");
  if (!s) return Failed(kNavigateFailed, s.Failure());
  shared.Phase("navigate", t0);

  const Probe probe = ChooseProbe(request.url);
  stage = kEvaluateFailed;
  if (errors::Status ready = AwaitRendering(ctx, shared, page, probe, options); !ready) {
    return Failed(kEvaluateFailed, ready.Failure());
  }

  stage = kCaptureFailed;
  t0 = Clock::now();
  auto image = page.Screenshot(ctx, ShotOf(options, probe, settings));
  if (!image) return Failed(kCaptureFailed, image.Failure());
  shared.Phase("screenshot", t0);
  return Picture{std::move(*image)};
}

}  // namespace glimpsor::pool
