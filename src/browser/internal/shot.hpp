// The geometry of a screenshot: which part of the page is drawn, at what size, and whether it is
// drawn as one screenshot or in pieces.
//
// A screenshot the browser encodes itself is one message of at most a few tens of MiB and at most
// kMaxPieceSide device pixels on each side (the browser cuts larger surfaces). A region that fits
// the viewport, or is small enough, is drawn as one such screenshot; a larger region is drawn in
// pieces of at most kPiecePixels device pixels, decoded and re-encoded row by row, so that what is
// held at once is bounded by a piece, not by the page.
//
// Private to the browser module (src/browser/internal).
#pragma once

#include <cstdint>
#include <vector>

#include "src/browser/browser.hpp"

namespace glimpsor::browser {

inline constexpr std::int64_t kMaxPieceSide = 16384;
// The largest region drawn as one screenshot when it lies beyond the viewport: its PNG, even of
// noise, stays well within one DevTools message.
inline constexpr std::int64_t kSinglePixels = 12'000'000;
// The most device pixels a piece has.
inline constexpr std::int64_t kPiecePixels = 4'000'000;
// WebP's largest side.
inline constexpr std::int64_t kMaxWebpSide = 16383;

// A rectangle in CSS pixels of the page (the document's top left corner is 0, 0).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;
};

struct ShotPlan {
  Rect clip;               // what is drawn, after the cuts
  std::int64_t width = 0;  // the picture in device pixels
  std::int64_t height = 0;
  std::int64_t page_width = 0;  // the region before the cuts, in device pixels
  std::int64_t page_height = 0;
  bool single = true;   // drawn as one screenshot the browser encodes
  bool beyond = false;  // the browser draws beyond the viewport

  bool Cut() const { return width < page_width || height < page_height; }
};

// Device pixels of `css` CSS pixels at `scale`.
std::int64_t DevicePixels(double css, double scale);

// The plan for `region` seen through `viewport` (both in CSS pixels of the page) at `scale`: the
// region cut at the limits of `shot` (its CSS width and height limits, then the pixel budget,
// height first), drawn as one screenshot when it lies within the viewport (and `shot` is
// not a full page) or is at most kSinglePixels and kMaxPieceSide a side, else in pieces.
ShotPlan PlanShot(const Rect& region, const Rect& viewport, double scale, const ShotOptions& shot);

// One piece of a plan drawn in pieces: its clip in CSS pixels and where its pixels go in the
// picture (device pixels).
struct Piece {
  Rect clip;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The pieces of `plan` row of pieces by row of pieces, each row left to right. They tile the
// picture exactly; each has fewer than kMaxPieceSide pixels a side and at most kPiecePixels
// pixels, but for one row more where the scale puts the edges of pieces between device pixels
// (they fall on whole device pixels where a run of at most 64 CSS pixels is whole at that scale).
std::vector<Piece> PiecesOf(const ShotPlan& plan, double scale);

}  // namespace glimpsor::browser
