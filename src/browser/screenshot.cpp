// Page::Draw: the region a screenshot captures, its plan (src/browser/internal/shot.hpp), and the
// drawing, as one screenshot or in pieces joined by the raster encoder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "lib/raster/raster.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/protocol.hpp"
#include "src/browser/internal/shot.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;

std::int64_t DevicePixels(double css, double scale) {
  return static_cast<std::int64_t>(std::llround(css * scale));
}

namespace {

// `v` cut at `max` when `max` is positive.
double Cut(double v, double max) {
  return max > 0 && v > max ? max : v;
}

// The smallest run of CSS pixels that is a whole number of device pixels at `scale` (1 when
// there is no short one): pieces are cut at multiples of it, so that their edges fall on pixels.
double Step(double scale) {
  for (int q = 1; q <= 64; ++q) {
    const double d = q * scale;
    if (std::abs(d - std::round(d)) < 1e-6) return q;
  }
  return 1;
}

}  // namespace

ShotPlan PlanShot(const Rect& region, const Rect& viewport, double scale, const ShotOptions& shot) {
  ShotPlan plan;
  plan.page_width = DevicePixels(region.width, scale);
  plan.page_height = DevicePixels(region.height, scale);
  double w = Cut(region.width, static_cast<double>(shot.max_width));
  double h = Cut(region.height, static_cast<double>(shot.max_height));
  const std::int64_t budget = shot.max_pixels;
  if (budget > 0 && DevicePixels(w, scale) * DevicePixels(h, scale) > budget) {
    // Height first: the picture keeps its width unless a single row is over the budget.
    if (DevicePixels(w, scale) > budget) {
      w = std::max(1.0, std::floor(static_cast<double>(budget) / scale / std::ceil(scale)));
    }
    // Whole device rows of the picture's width that fit in the budget.
    const std::int64_t whole_rows = budget / std::max<std::int64_t>(1, DevicePixels(w, scale));
    const auto rows = static_cast<double>(whole_rows);
    h = std::max(1.0, std::floor(rows / scale));
    while (h > 1 && DevicePixels(w, scale) * DevicePixels(h, scale) > budget)
      h -= 1;
  }
  plan.clip = {region.x, region.y, w, h};
  plan.width = DevicePixels(w, scale);
  plan.height = DevicePixels(h, scale);
  const bool within = !shot.full_page && region.x >= viewport.x && region.y >= viewport.y &&
                      region.x + w <= viewport.x + viewport.width &&
                      region.y + h <= viewport.y + viewport.height;
  plan.beyond = shot.full_page || !within;
  plan.single = within || (plan.width <= kMaxPieceSide && plan.height <= kMaxPieceSide &&
                           plan.width * plan.height <= kSinglePixels);
  return plan;
}

std::vector<Piece> PiecesOf(const ShotPlan& plan, double scale) {
  std::vector<Piece> pieces;
  if (plan.width <= 0 || plan.height <= 0) return pieces;
  const double step = Step(scale);
  // Whole steps of CSS pixels, at least one, whose device pixels stay within `most` (one row or
  // column of device pixels may be added by rounding; the limits leave room for it).
  auto span = [&](std::int64_t most) {
    const double css = std::floor(static_cast<double>(most) / scale / step) * step;
    return std::max(step, css);
  };
  const std::int64_t side = kMaxPieceSide - 16;
  const double col = plan.width <= side ? plan.clip.width : span(side);
  const std::int64_t row_pixels = std::min<std::int64_t>(plan.width, side);
  const double row = span(std::clamp<std::int64_t>(kPiecePixels / row_pixels, 1, side));
  const double rows_total = plan.clip.height, cols_total = plan.clip.width;
  for (double cy = 0; cy < rows_total; cy += row) {
    const double ch = std::min(row, rows_total - cy);
    const std::int64_t y0 = DevicePixels(cy, scale);
    const std::int64_t y1 = cy + ch >= rows_total ? plan.height : DevicePixels(cy + ch, scale);
    if (y1 <= y0) continue;
    for (double cx = 0; cx < cols_total; cx += col) {
      const double cw = std::min(col, cols_total - cx);
      const std::int64_t x0 = DevicePixels(cx, scale);
      const std::int64_t x1 = cx + cw >= cols_total ? plan.width : DevicePixels(cx + cw, scale);
      if (x1 <= x0) continue;
      pieces.push_back({{plan.clip.x + cx, plan.clip.y + cy, cw, ch}, x0, y0, x1 - x0, y1 - y0});
    }
  }
  return pieces;
}

namespace {

// What a screenshot captures: the region (page coordinates, CSS pixels, before the cuts), the
// visible part of the page, and the element's remote object, released with the capture (empty
// for the document).
struct Region {
  Rect rect;
  Rect viewport;
  std::string object_id;
};

// Sets a transparent default background, or, without a colour, restores the page's own. The
// override goes out with the last command answered before the capture, so that it holds before the
// capture is sent; the reset only once the capture has answered: sent in the capture's batch, it
// was applied while the frame was being drawn (the image showed the page's own background, and a
// page could keep the transparent one for good).
Connection::Command Background(bool transparent) {
  if (!transparent) return {"Emulation.setDefaultBackgroundColorOverride"};
  return {"Emulation.setDefaultBackgroundColorOverride",
          {{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}}};
}

// A number of `obj`, or NaN.
double NumberOf(const json& obj, const char* name) {
  auto v = obj.find(name);
  return v != obj.end() && v->is_number() ? v->get<double>()
                                          : std::numeric_limits<double>::quiet_NaN();
}

// The visible part of the page and where the layout viewport is scrolled to, from a
// getLayoutMetrics answer.
Result<Rect> ViewportOf(const json& metrics, double& scroll_x, double& scroll_y) {
  const json& visual = metrics.value("cssVisualViewport", json::object());
  const json& layout = metrics.value("cssLayoutViewport", json::object());
  Rect v{NumberOf(visual, "pageX"), NumberOf(visual, "pageY"), NumberOf(visual, "clientWidth"),
         NumberOf(visual, "clientHeight")};
  scroll_x = NumberOf(layout, "pageX");
  scroll_y = NumberOf(layout, "pageY");
  if (std::isnan(v.x + v.y + v.width + v.height + scroll_x + scroll_y)) {
    return Fail("could not measure the viewport");
  }
  return v;
}

// The extent of what overflows the body, in page coordinates, as [left, top, right, bottom], each
// null where nothing overflows that way: the body's own overflowing content when it lets it show,
// and the document's scroll extent in each direction the page scrolls. (A document without a
// doctype measures the body as the viewport: there the document's extent alone counts.)
constexpr const char* kOverflowScript = R"((() => {
  const b = document.body, d = document.scrollingElement || document.documentElement;
  const e = [null, null, null, null];
  if (!b || !d) return e;
  const add = (i, v, f) => { e[i] = e[i] === null ? v : f(e[i], v); };
  const s = getComputedStyle(b);
  if (document.compatMode !== 'BackCompat' && s.overflowX === 'visible' &&
      s.overflowY === 'visible') {
    const r = b.getBoundingClientRect();
    const x = r.left + scrollX + b.clientLeft, y = r.top + scrollY + b.clientTop;
    add(0, x, Math.min); add(1, y, Math.min);
    add(2, x + b.scrollWidth, Math.max); add(3, y + b.scrollHeight, Math.max);
  }
  if (d.scrollWidth > d.clientWidth) { add(0, 0, Math.min); add(2, d.scrollWidth, Math.max); }
  if (d.scrollHeight > d.clientHeight) { add(1, 0, Math.min); add(3, d.scrollHeight, Math.max); }
  return e;
})())";

// The margin box of the first element matching the selector of `shot` (grown by what overflows
// it when `shot` asks for that), once `page` shows the element. `before` goes out with the box's
// look-up; an element whose box cannot be had is released.
Result<Region> ElementRegion(const core::Context& ctx, Page& page, Connection& conn,
                             const std::string& session, const ShotOptions& shot,
                             std::vector<Connection::Command> before) {
  if (Status s = page.WaitVisible(ctx, shot.selector); !s) return s.Failure();
  auto found =
      conn.Call(ctx, session, "Runtime.evaluate",
                {{"expression", "document.querySelector(" + JsString(shot.selector) + ")"}});
  if (!found) return found.Failure();
  if (auto d = found->find("exceptionDetails"); d != found->end()) {
    return Fail("unable to look up " + shot.selector + ": " + ExceptionText(*d));
  }
  std::string object_id = found->value("result", json::object()).value("objectId", std::string());
  if (object_id.empty()) return Fail("element " + shot.selector + " not found");

  std::vector<Connection::Command> batch;
  batch.push_back({"DOM.getBoxModel", {{"objectId", object_id}}});
  batch.push_back({"Page.getLayoutMetrics"});
  if (shot.with_overflow) {
    batch.push_back(
        {"Runtime.evaluate", {{"expression", kOverflowScript}, {"returnByValue", true}}});
  }
  std::move(before.begin(), before.end(), std::back_inserter(batch));
  auto answers = conn.Calls(ctx, session, std::move(batch));
  auto fail = [&](std::string reason) {
    (void)conn.Call(ctx, session, "Runtime.releaseObject", {{"objectId", object_id}});
    return Fail(std::move(reason));
  };
  const auto& box = answers[0];
  if (!box) return fail("could not retrieve box model: " + box.Reason());
  if (Status s = FirstFailure(answers); !s) return fail(s.Reason());
  const json& margin = box->value("model", json::object()).value("margin", json());
  if (!margin.is_array() || margin.size() != 8) return fail("could not retrieve box model");
  double m[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (!margin[i].is_number()) return fail("could not retrieve box model");
    m[i] = margin[i].get<double>();
  }
  double sx = 0, sy = 0;
  auto viewport = ViewportOf(*answers[1], sx, sy);
  if (!viewport) return fail(viewport.Reason());
  // The box is measured in the viewport; the clip is in page coordinates.
  double x0 = m[0] + sx, y0 = m[1] + sy, x1 = m[4] + sx, y1 = m[5] + sy;
  if (shot.with_overflow) {
    const json& e = answers[2]->value("result", json::object()).value("value", json());
    auto edge = [&](std::size_t i, double& v, bool low) {
      if (!e.is_array() || e.size() != 4 || !e[i].is_number()) return;
      const double o = e[i].get<double>();
      if (std::isfinite(o)) v = low ? std::min(v, o) : std::max(v, o);
    };
    edge(0, x0, true);
    edge(1, y0, true);
    edge(2, x1, false);
    edge(3, y1, false);
  }
  // std::round rounds half away from zero.
  Rect rect{std::round(x0), std::round(y0), std::round(x1 - x0), std::round(y1 - y0)};
  return Region{rect, *viewport, std::move(object_id)};
}

// The whole document from its top left corner. `before` goes out with the measurement.
Result<Region> DocumentRegion(const core::Context& ctx, Connection& conn,
                              const std::string& session, std::vector<Connection::Command> before) {
  std::vector<Connection::Command> batch;
  batch.push_back({"Page.getLayoutMetrics"});
  std::move(before.begin(), before.end(), std::back_inserter(batch));
  auto answers = conn.Calls(ctx, session, std::move(batch));
  if (Status s = FirstFailure(answers); !s) return s.Failure();
  const json& size = answers[0]->value("cssContentSize", json::object());
  const json w = size.value("width", json()), h = size.value("height", json());
  if (!w.is_number() || !h.is_number()) return Fail("could not measure the document");
  double sx = 0, sy = 0;
  auto viewport = ViewportOf(*answers[0], sx, sy);
  if (!viewport) return viewport.Failure();
  Rect rect{0, 0, std::ceil(w.get<double>()), std::ceil(h.get<double>())};
  return Region{rect, *viewport, ""};
}

// The clip parameter of `r`.
json ClipOf(const Rect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}, {"scale", 1}};
}

// The image of a captureScreenshot answer.
Result<std::string> ImageData(const json& shot) {
  auto data = shot.find("data");
  if (data == shot.end() || !data->is_string()) return Fail("screenshot returned no data");
  std::string image;
  if (!AppendBase64(image, data->get_ref<const std::string&>())) {
    return Fail("screenshot data is not valid base64");
  }
  return image;
}

// The parameters of the one screenshot of `plan`, encoded by the browser.
json CaptureParams(const ShotOptions& shot, const ShotPlan& plan) {
  const char* format = shot.format == ImageFormat::Jpeg   ? "jpeg"
                       : shot.format == ImageFormat::Webp ? "webp"
                                                          : "png";
  json params = {{"format", format}, {"clip", ClipOf(plan.clip)}};
  if (shot.format != ImageFormat::Png && shot.quality > 0) params["quality"] = shot.quality;
  // Without it, what lies beyond the viewport is captured blank.
  if (plan.beyond) params["captureBeyondViewport"] = true;
  return params;
}

// Draws `plan` as one screenshot, releasing the region's element. A page that opened windows may
// be hidden behind them, and a hidden page draws no frame to capture: it is brought to the front
// first, in the same batch as the capture.
Result<std::string> Capture(const core::Context& ctx, Connection& conn, const std::string& session,
                            const ShotOptions& shot, const ShotPlan& plan, std::string object_id) {
  std::vector<Connection::Command> batch;
  if (!object_id.empty()) {
    batch.push_back({"Runtime.releaseObject", {{"objectId", std::move(object_id)}}});
  }
  batch.push_back({"Page.bringToFront"});
  batch.push_back({"Page.captureScreenshot", CaptureParams(shot, plan)});
  auto answers = conn.Calls(ctx, session, std::move(batch));
  const auto& front = answers[answers.size() - 2];
  if (!front) return front.Failure();
  const auto& captured = answers.back();
  if (!captured) return captured.Failure();
  return ImageData(*captured);
}

raster::Format RasterFormat(ImageFormat f) {
  return f == ImageFormat::Jpeg   ? raster::Format::Jpeg
         : f == ImageFormat::Webp ? raster::Format::Webp
                                  : raster::Format::Png;
}

// Copies the decoded piece `image` into its place in `band` (the rows of the pieces' row, the
// picture's width). A piece the browser drew a pixel short on a side repeats its last row or
// column; pixels beyond the expected size are left out.
void Place(const raster::Image& image, const Piece& piece, std::int64_t width,
           std::vector<std::uint8_t>& band) {
  const std::int64_t cols = std::min(image.width, piece.width);
  for (std::int64_t y = 0; y < piece.height; ++y) {
    const std::uint8_t* src =
        image.pixels.data() + static_cast<std::size_t>(std::min(y, image.height - 1)) *
                                  static_cast<std::size_t>(image.width) * 4;
    std::uint8_t* dst = band.data() + (static_cast<std::size_t>(y) * width + piece.x) * 4;
    std::memcpy(dst, src, static_cast<std::size_t>(cols) * 4);
    for (std::int64_t x = cols; x < piece.width; ++x)
      std::memcpy(dst + x * 4, src + (cols - 1) * 4, 4);
  }
}

// Draws `plan` in pieces: each captured as a PNG beyond the viewport (where fixed and sticky
// elements stand as they do at the top of the page, so they are drawn once), decoded and handed to
// the encoder a row of pieces at a time.
Result<std::string> DrawPieces(const core::Context& ctx, Connection& conn,
                               const std::string& session, const ShotOptions& shot,
                               const ShotPlan& plan, double scale) {
  raster::EncodeOptions options;
  options.format = RasterFormat(shot.format);
  options.width = plan.width;
  options.height = plan.height;
  options.quality = shot.quality;
  options.alpha = shot.transparent && shot.format != ImageFormat::Jpeg;
  std::string error;
  auto encoder = raster::Encoder::Open(options, error);
  if (!encoder) return Fail("unable to encode the picture: " + error);
  if (auto front = conn.Call(ctx, session, "Page.bringToFront"); !front) return front.Failure();

  std::vector<std::uint8_t> band;
  std::int64_t band_y = -1, band_rows = 0;
  auto flush = [&]() -> Status {
    if (band_rows > 0 && !encoder->Append(band.data(), band_rows)) {
      return Fail("unable to encode the picture: " + encoder->Error());
    }
    return Status();
  };
  for (const Piece& piece : PiecesOf(plan, scale)) {
    if (piece.y != band_y) {
      if (Status s = flush(); !s) return s.Failure();
      band_y = piece.y;
      band_rows = piece.height;
      band.assign(static_cast<std::size_t>(band_rows) * plan.width * 4, 0);
    }
    auto answer = conn.Call(
        ctx, session, "Page.captureScreenshot",
        {{"format", "png"}, {"clip", ClipOf(piece.clip)}, {"captureBeyondViewport", true}});
    if (!answer) return answer.Failure();
    auto png = ImageData(*answer);
    *answer = json();
    if (!png) return png.Failure();
    // Twice the piece: the browser may round a side up by a pixel.
    auto image = raster::DecodePng(*png, 2 * (piece.width + 1) * (piece.height + 1), error);
    if (!image) return Fail("unable to read a piece of the picture: " + error);
    Place(*image, piece, plan.width, band);
  }
  if (Status s = flush(); !s) return s.Failure();
  auto bytes = encoder->Finish();
  if (!bytes) return Fail("unable to encode the picture: " + encoder->Error());
  return std::move(*bytes);
}

}  // namespace

Result<Shot> Page::Draw(const core::Context& ctx, const ShotOptions& shot) {
  std::vector<Connection::Command> before;
  if (shot.transparent) before.push_back(Background(true));
  auto region = shot.full_page
                    ? DocumentRegion(ctx, *conn_, session_id_, std::move(before))
                    : ElementRegion(ctx, *this, *conn_, session_id_, shot, std::move(before));
  // Every path below sets the image when the region was found.
  Result<std::string> image = std::string();
  if (!region) image = region.Failure();
  ShotPlan plan;
  if (region) {
    plan = PlanShot(region->rect, region->viewport, scale_, shot);
    const bool over_format = shot.format == ImageFormat::Webp &&
                             (plan.width > kMaxWebpSide || plan.height > kMaxWebpSide);
    if ((over_format || !plan.single) && !region->object_id.empty()) {
      (void)conn_->Call(ctx, session_id_, "Runtime.releaseObject",
                        {{"objectId", std::move(region->object_id)}});
    }
    if (over_format) {
      image = errors::Err(std::make_shared<const FormatLimitError>(
          "webp pictures are at most " + std::to_string(kMaxWebpSide) +
          " pixels a side, this one is " + std::to_string(plan.width) + "x" +
          std::to_string(plan.height)));
    } else if (plan.single) {
      image = Capture(ctx, *conn_, session_id_, shot, plan, std::move(region->object_id));
      // Too large for one message (a picture of noise): drawn in pieces after all.
      if (!image && IsTooLarge(image.Failure())) {
        image = DrawPieces(ctx, *conn_, session_id_, shot, plan, scale_);
      }
    } else {
      image = DrawPieces(ctx, *conn_, session_id_, shot, plan, scale_);
    }
    if (!image && IsTooLarge(image.Failure())) image = Fail("image too large");
  }
  if (shot.transparent) {
    // For whatever the page shows next; after the capture's answer (see Background).
    auto reset = Background(false);
    auto restored = conn_->Call(ctx, session_id_, reset.method, std::move(reset.params));
    if (image && !restored) return restored.Failure();
  }
  if (!image) return image.Failure();
  return Shot{std::move(*image), plan.width, plan.height, plan.page_width, plan.page_height};
}

Result<std::string> Page::Screenshot(const core::Context& ctx, const ShotOptions& shot) {
  auto drawn = Draw(ctx, shot);
  if (!drawn) return drawn.Failure();
  return std::move(drawn->bytes);
}

Result<std::string> Page::ScreenshotElement(const core::Context& ctx, const std::string& selector,
                                            std::int64_t max_height, std::int64_t max_width) {
  ShotOptions shot;
  shot.selector = selector;
  shot.max_height = max_height;
  shot.max_width = max_width;
  return Screenshot(ctx, shot);
}

}  // namespace glimpsor::browser
