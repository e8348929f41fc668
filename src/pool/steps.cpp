#include "src/pool/internal/steps.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "src/errors/error.hpp"
#include "src/pool/capture.hpp"
#include "src/pool/internal/shared.hpp"
#include "src/pool/internal/target_context.hpp"

namespace glimpsor::pool {

namespace {

browser::Viewport ViewportOf(const CaptureOptions& o, const config::Settings& settings) {
  return {o.width.value_or(settings.chromium_width), o.height.value_or(settings.chromium_height),
          o.scale.value_or(1.0), o.target.mobile, o.target.touch};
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
  shot.max_pixels = settings.max_capture_pixels;
  // The body of a page other than the application's is drawn with what overflows it (floated
  // columns, content past a body one screen tall); the application's element is its own box.
  shot.with_overflow = !o.full_page && probe.expression.empty() && shot.selector == "body";
  return shot;
}

// Why the screenshot failed, as the job's failure. A picture the format cannot hold is the
// request's fault (400), and the answer says why.
errors::Err ShotFailure(errors::Err cause) {
  if (!browser::IsFormatLimit(cause)) return Failed(kCaptureFailed, std::move(cause));
  const std::string reason = cause->Text();
  return errors::Plain(std::string(kCaptureFailed) + ": " + reason,
                       errors::Share(errors::New(errors::ErrInvalidParameter, reason)));
}

// The picture a screenshot drew, with the cut it says when it was cut.
Picture PictureOf(browser::Shot shot) {
  Picture picture{std::move(shot.bytes)};
  if (shot.Cut()) {
    picture.clipped = Clip{shot.width, shot.height, shot.page_width, shot.page_height};
  }
  return picture;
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

// Quiet times of the network: what settling asks for (a request a script starts right after
// another one has ended, or on a short timer, still counts; one started while the picture is
// taken makes it taken again), and what networkidle asks for besides. Settling's quiet time runs
// while the picture is taken: on a static page it has passed by the time the picture is done.
constexpr std::chrono::milliseconds kSettleQuiet{50};
constexpr std::chrono::milliseconds kIdleQuiet{500};
// Pictures taken at most while the page's network keeps moving during them.
constexpr int kMaxPictures = 3;

// A page that loads content as it is scrolled is scrolled through first, within half the time the
// job has left (the rest is for settling and the picture) and the capture's height limit.
errors::Status ScrollFirst(const core::Context& ctx, const config::Settings& settings,
                           browser::Page& page, browser::Page::Traffic& traffic) {
  const auto now = Clock::now();
  const auto end = ctx.Deadline();
  const auto until = end ? now + (*end - now) / 2
                         : now + std::chrono::duration_cast<Clock::duration>(settings.settle_limit);
  browser::Page::SettleOptions steps;
  steps.quiet = kSettleQuiet;
  steps.deadline = until;
  return page.ScrollThrough(ctx, traffic, steps, settings.max_capture_height, until);
}

// The picture `shoot` takes, once the page has settled as `o` asks (not at all for `load`). The
// network's quiet time runs while the picture is taken: a page whose requests came or went
// meanwhile is settled again and taken again, until the settle limit. A page that does not
// settle by then is taken as it is. Settling counts into the "render" phase.
template <class Shoot>
errors::Result<browser::Shot> SettledPicture(const core::Context& ctx, Shared& shared,
                                             browser::Page& page, browser::Page::Traffic& traffic,
                                             const CaptureOptions& o, const char*& stage,
                                             Shoot shoot) {
  if (o.wait_until == WaitUntil::Load) {
    stage = kCaptureFailed;
    return shoot();
  }
  const auto t0 = Clock::now();
  browser::Page::SettleOptions settle;
  settle.deadline = t0 + std::chrono::duration_cast<Clock::duration>(shared.settings.settle_limit);
  settle.quiet = kSettleQuiet;
  for (int picture = 1;; ++picture) {
    stage = kEvaluateFailed;
    auto settled = page.Settle(ctx, traffic, settle);
    if (!settled) return settled.Failure();
    if (o.wait_until == WaitUntil::NetworkIdle) {
      browser::Page::SettleOptions idle = settle;
      idle.quiet = kIdleQuiet;
      (void)page.Quiet(ctx, traffic, traffic.Changes(), idle);
    }
    if (ctx.Done()) return errors::Plain("settling was cut short: " + errors::Context(ctx)->msg);
    if (picture == 1) shared.Phase("render", t0);
    const std::uint64_t changes = traffic.Changes();
    stage = kCaptureFailed;
    auto image = shoot();
    if (!image || picture == kMaxPictures) return image;
    if (page.Quiet(ctx, traffic, changes, settle) || Clock::now() >= settle.deadline) {
      return image;
    }
  }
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
  if (s) s = ApplyTarget(ctx, page, request);
  // The page's requests are counted from before the navigation: the document's own answer gives
  // its status, and what follows tells when the page has settled.
  std::unique_ptr<browser::Page::Traffic> traffic;
  if (s) {
    auto watched = page.Watch(ctx, options.wait_until != WaitUntil::Load);
    if (watched) {
      traffic = std::move(*watched);
    } else {
      s = watched.Failure();
    }
  }
  // A document sent without a base address is written into the blank page; with one, the request
  // guard answers the navigation to it with the document.
  if (s) {
    s = request.html.empty() || !request.url.empty() ? page.Navigate(ctx, request.url)
                                                     : page.ShowDocument(ctx, request.html);
  }
  if (s) s = page.WaitVisible(ctx, "body");
  if (!s) return Failed(kNavigateFailed, s.Failure());
  shared.Phase("navigate", t0);
  const int status = traffic->DocumentStatus();
  if (options.fail_on_status && status >= 400) {
    // Its own code, kept by the worker: the target's answer, not a failure of the service.
    const std::string message = "target answered " + std::to_string(status);
    return errors::Plain(message, errors::Share(errors::New(errors::ErrBadGateway, message)));
  }

  const Probe probe = ChooseProbe(request.url);
  stage = kEvaluateFailed;
  if (errors::Status ready = AwaitRendering(ctx, shared, page, probe, options); !ready) {
    return Failed(kEvaluateFailed, ready.Failure());
  }
  if (options.scroll_page) {
    if (errors::Status scrolled = ScrollFirst(ctx, settings, page, *traffic); !scrolled) {
      return Failed(kEvaluateFailed, scrolled.Failure());
    }
  }

  t0 = Clock::now();
  auto image = SettledPicture(ctx, shared, page, *traffic, options, stage, [&] {
    t0 = Clock::now();
    return page.Draw(ctx, ShotOf(options, probe, settings));
  });
  if (!image) {
    return stage == kCaptureFailed ? ShotFailure(image.Failure()) : Failed(stage, image.Failure());
  }
  shared.Phase("screenshot", t0);
  Picture picture = PictureOf(std::move(*image));
  // The document shown: a page that went on to another one since its load says that one's.
  picture.target_status = traffic->DocumentStatus();
  return picture;
}

}  // namespace glimpsor::pool
