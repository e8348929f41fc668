#include "src/pool/internal/steps.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
  // A document is printed with the print media unless the request asks for the screen's.
  if (o.media == Media::Print || (o.media == Media::Default && o.format == ImageFormat::Pdf)) {
    m.media = browser::Media::Print;
  }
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

// How the request's document is printed, within the service's size limit.
browser::PrintOptions PrintOf(const PdfOptions& p, const config::Settings& settings) {
  browser::PrintOptions print;
  print.paper_width = p.paper_width;
  print.paper_height = p.paper_height;
  print.landscape = p.landscape;
  print.margin_top = p.margin_top;
  print.margin_right = p.margin_right;
  print.margin_bottom = p.margin_bottom;
  print.margin_left = p.margin_left;
  print.print_background = p.print_background;
  print.page_ranges = p.page_ranges;
  print.scale = p.scale;
  print.prefer_css_page_size = p.prefer_css_page_size;
  print.header_template = p.header_template;
  print.footer_template = p.footer_template;
  print.tagged = p.tagged;
  print.outline = p.outline;
  // MiB to bytes; a limit beyond what bytes can count is none.
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const std::int64_t mib = settings.max_pdf_size;
  print.max_bytes = mib <= std::numeric_limits<std::int64_t>::max() / kMiB ? mib * kMiB : 0;
  return print;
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
std::invoke_result_t<Shoot&> SettledPicture(const core::Context& ctx, Shared& shared,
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

// The page printed, once settled as a picture would be; the printing counts as the "print" phase.
errors::Result<Picture> Printed(const core::Context& ctx, Shared& shared, browser::Page& page,
                                browser::Page::Traffic& traffic, const CaptureOptions& options,
                                const char*& stage) {
  auto t0 = Clock::now();
  auto pdf = SettledPicture(ctx, shared, page, traffic, options, stage, [&] {
    t0 = Clock::now();
    return page.Print(ctx, PrintOf(options.pdf, shared.settings));
  });
  if (!pdf)
    return stage == kCaptureFailed ? ShotFailure(pdf.Failure()) : Failed(stage, pdf.Failure());
  shared.Phase("print", t0);
  Picture picture{std::move(*pdf)};
  picture.target_status = traffic.DocumentStatus();
  return picture;
}

// The changes to the document the request asks for, once it has loaded: the style sheet and the
// hidden and removed elements, the script, then the click. Each costs nothing when not asked for.
// A script or a click may navigate: the page it leads to is the one captured, once it has a body.
errors::Status EditPage(const core::Context& ctx, const config::Settings& settings,
                        browser::Page& page, const PageEdits& e) {
  if (e.block_cookie_banners) {
    auto program = browser::ConsentProgram(settings.blocker_dir);
    if (!program) return Failed(kEvaluateFailed, program.Failure());
    if (auto s = page.StartConsent(ctx, **program); !s) {
      return Failed(kEvaluateFailed, s.Failure());
    }
  }
  if (e.block_ads) {
    // The browser's engine, loaded already by the request guard.
    auto ads = browser::AdFilter::For(ctx, page, settings.blocker_dir, settings.ad_lists);
    if (!ads) return Failed(kEvaluateFailed, ads.Failure());
    if (auto s = (*ads)->HideAds(ctx, page); !s) return Failed(kEvaluateFailed, s.Failure());
  }
  if (!e.css.empty() || !e.hide_selectors.empty() || !e.remove_selectors.empty()) {
    if (auto s = page.AddStyle(ctx, e.css, e.hide_selectors, e.remove_selectors); !s) {
      return Failed(kEvaluateFailed, s.Failure());
    }
  }
  if (!e.script.empty()) {
    if (auto s = page.RunScript(ctx, e.script); !s) {
      return errors::Plain("unable to run script: " + s.Failure()->Text(), s.Failure());
    }
  }
  if (!e.click.empty()) {
    if (auto s = page.Click(ctx, e.click); !s) return Failed(kEvaluateFailed, s.Failure());
  }
  if (!e.script.empty() || !e.click.empty()) {
    if (auto s = page.WaitVisible(ctx, "body"); !s) return Failed(kEvaluateFailed, s.Failure());
  }
  if (e.block_cookie_banners) {
    if (auto s = page.AwaitConsent(ctx); !s) return Failed(kEvaluateFailed, s.Failure());
  }
  return {};
}

}  // namespace

browser::Blocklist BlocklistOf(const PageEdits& edits, const config::Settings& settings) {
  // The endpoint's names and the browser's resource types each stands for.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> kTypes = {
      {"image", {"Image"}},
      {"media", {"Media"}},
      {"font", {"Font"}},
      {"stylesheet", {"Stylesheet"}},
      {"script", {"Script"}},
      {"xhr", {"XHR", "Fetch", "EventSource"}},
      {"websocket", {"WebSocket"}},
      {"other",
       {"Other", "TextTrack", "Manifest", "Ping", "CSPViolationReport", "Prefetch",
        "SignedExchange"}},
  };
  browser::Blocklist block;
  for (const auto& [name, types] : kTypes) {
    if (std::find(edits.block_resources.begin(), edits.block_resources.end(), name) ==
        edits.block_resources.end()) {
      continue;
    }
    block.resource_types.insert(block.resource_types.end(), types.begin(), types.end());
  }
  block.url_patterns = edits.block_urls;
  if (edits.block_ads) {
    block.ads = true;
    block.ads_dir = settings.blocker_dir;
    block.ad_lists = settings.ad_lists;
  }
  return block;
}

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

  stage = kEvaluateFailed;
  if (errors::Status edited = EditPage(ctx, settings, page, options.edits); !edited) {
    return edited.Failure();
  }
  const Probe probe = ChooseProbe(request.url);
  if (errors::Status ready = AwaitRendering(ctx, shared, page, probe, options); !ready) {
    return Failed(kEvaluateFailed, ready.Failure());
  }
  if (options.scroll_page) {
    if (errors::Status scrolled = ScrollFirst(ctx, settings, page, *traffic); !scrolled) {
      return Failed(kEvaluateFailed, scrolled.Failure());
    }
  }

  if (options.format == ImageFormat::Pdf)
    return Printed(ctx, shared, page, *traffic, options, stage);

  t0 = Clock::now();
  // A consent banner that came while the page settled is looked for once more, and answered,
  // before the first picture.
  bool banners = options.edits.block_cookie_banners;
  auto image = SettledPicture(ctx, shared, page, *traffic, options, stage, [&] {
    if (std::exchange(banners, false)) {
      if (auto s = page.AwaitConsent(ctx, true); !s) {
        return errors::Result<browser::Shot>(s.Failure());
      }
    }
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
