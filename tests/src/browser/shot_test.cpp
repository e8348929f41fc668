// The plan of a screenshot: what is cut (width and height limits, then the pixel budget, height
// first), when one screenshot does and when pieces are drawn, and pieces that tile the picture
// exactly within their bounds at whole and fractional scales.
#include "src/browser/internal/shot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimpsor::browser {
namespace {

// Regions that reach past 1260 by 920 are the ones expected to be drawn beyond the viewport.
const Rect kViewport{0, 0, 1260, 920};

// A limit of 0 means no limit: the cases that pass zeros keep their full size.
ShotOptions Limits(std::int64_t max_width, std::int64_t max_height, std::int64_t max_pixels,
                   bool full_page = false) {
  ShotOptions o;
  o.max_width = max_width;
  o.max_height = max_height;
  o.max_pixels = max_pixels;
  o.full_page = full_page;
  return o;
}

TEST(ShotPlan, CutsAndHowItIsDrawn) {
  struct Case {
    const char* name;
    Rect region;
    double scale;
    ShotOptions shot;
    // Sizes in device pixels: width and height after the cuts, page_width and page_height before
    // them.
    std::int64_t width, height, page_width, page_height;
    bool single, beyond;
  };
  // At scale 3 the side limits count CSS pixels: 16384 passes the limit of 16384 and becomes 49152
  // device pixels. The budget then allows 52,000,000 / 49152 = 1057 rows, but the height comes out
  // as 1056, which is 352 whole CSS pixels times 3. For the row over the budget, one line of 1000
  // pixels already exceeds 100, so the height drops to 1 and the width to 100. At scale 1.5, 667
  // gives 1000.5 and is rounded to 1001.
  const Case cases[] = {
      {"within the viewport",
       {8, 8, 300, 200},
       1,
       Limits(0, 0, 0),
       300,
       200,
       300,
       200,
       true,
       false},
      {"within at scale 3",
       {0, 0, 1260, 920},
       3,
       Limits(0, 0, 0),
       3780,
       2760,
       3780,
       2760,
       true,
       false},
      {"a page that fits, in full",
       {0, 0, 1260, 920},
       1,
       Limits(0, 0, 0, true),
       1260,
       920,
       1260,
       920,
       true,
       true},
      {"below the viewport, small",
       {0, 0, 1260, 3000},
       1,
       Limits(0, 0, 0),
       1260,
       3000,
       1260,
       3000,
       true,
       true},
      {"below the viewport",
       {0, 1000, 100, 100},
       1,
       Limits(0, 0, 0),
       100,
       100,
       100,
       100,
       true,
       true},
      {"tall",
       {0, 0, 1260, 40000},
       1,
       Limits(16384, 65000, 52'000'000),
       1260,
       40000,
       1260,
       40000,
       false,
       true},
      {"over the height limit",
       {0, 0, 800, 100000},
       1,
       Limits(16384, 65000, 0),
       800,
       65000,
       800,
       100000,
       false,
       true},
      // Within one screenshot's bounds: the browser draws it beyond the viewport at once.
      {"over the width limit",
       {0, 0, 20000, 300},
       1,
       Limits(16384, 65000, 0),
       16384,
       300,
       20000,
       300,
       true,
       true},
      {"over the budget: the height is cut",
       {0, 0, 1260, 40000},
       1,
       Limits(16384, 65000, 1260 * 1000),
       1260,
       1000,
       1260,
       40000,
       true,
       true},
      {"over the budget at scale 3",
       {0, 0, 16384, 16384},
       3,
       Limits(16384, 65000, 52'000'000),
       49152,
       1056,
       49152,
       49152,
       false,
       true},
      {"a row over the budget: the width too",
       {0, 0, 1000, 50},
       1,
       Limits(0, 0, 100),
       100,
       1,
       1000,
       50,
       true,
       false},
      {"fractional scale",
       {0, 0, 667, 20001},
       1.5,
       Limits(0, 0, 0),
       1001,
       30002,
       1001,
       30002,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShotPlan p = PlanShot(c.region, kViewport, c.scale, c.shot);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.page_width, c.page_width);
    EXPECT_EQ(p.page_height, c.page_height);
    EXPECT_EQ(p.Cut(), c.width < c.page_width || c.height < c.page_height);
    EXPECT_EQ(p.single, c.single);
    EXPECT_EQ(p.beyond, c.beyond);
    // The clip keeps the region's top left corner, so cuts take away from the right and the bottom
    // only.
    EXPECT_EQ(p.clip.x, c.region.x);
    EXPECT_EQ(p.clip.y, c.region.y);
    // With a budget of 0 there is no bound to check. At scale 3 the product is 49152 * 1056 =
    // 51,904,512, just under the 52,000,000 allowed.
    if (c.shot.max_pixels > 0) {
      EXPECT_LE(p.width * p.height, c.shot.max_pixels);
    }
  }
}

TEST(ShotPlan, PiecesTileThePictureWithinTheirBounds) {
  struct Case {
    Rect region;
    double scale;
  };
  // Fractional scales are where rounding could open gaps or overlaps. The strips of 1 by 50000 and
  // 17000 by 3 are too long in one direction only.
  const Case cases[] = {
      {{0, 0, 1260, 40000}, 1}, {{0, 0, 1260, 40000}, 2},   {{10, 30, 667, 20001}, 1.5},
      {{0, 0, 16384, 1000}, 3}, {{0, 0, 3000, 7000}, 2.75}, {{0, 0, 999, 12345}, 1.2345},
      {{0, 0, 1, 50000}, 1},    {{0, 0, 17000, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.region.width) + "x" + std::to_string(c.region.height) + " at " +
                 std::to_string(c.scale));
    ShotPlan plan = PlanShot(c.region, kViewport, c.scale, Limits(0, 0, 0, true));
    // Pieces matter only for plans that one screenshot cannot cover, so a case that fits would
    // test nothing here.
    ASSERT_FALSE(plan.single);
    auto pieces = PiecesOf(plan, c.scale);
    ASSERT_FALSE(pieces.empty());
    // Rows of pieces follow each other without gap; within one, pieces run from the left edge to
    // the right one without gap; their clips do the same in CSS pixels.
    std::int64_t row_y = 0, row_h = 0, next_x = 0;
    double css_y = plan.clip.y, css_h = 0, css_x = plan.clip.x;
    for (const Piece& p : pieces) {
      // A piece at the left edge opens a new row, which is the moment to check that the previous
      // row reached the right edge and that this one starts directly below it.
      if (p.x == 0) {
        // The row height is still 0 at the very first piece, when there is no earlier row to
        // close.
        if (row_h > 0) {
          EXPECT_EQ(next_x, plan.width);
          EXPECT_EQ(p.y, row_y + row_h);
          EXPECT_DOUBLE_EQ(p.clip.y, css_y + css_h);
        }
        css_y = p.clip.y;
        css_h = p.clip.height;
        row_y = p.y;
        row_h = p.height;
        next_x = 0;
        css_x = plan.clip.x;
      }
      EXPECT_EQ(p.x, next_x);
      EXPECT_EQ(p.y, row_y);
      EXPECT_EQ(p.height, row_h);
      EXPECT_DOUBLE_EQ(p.clip.y, css_y);
      EXPECT_DOUBLE_EQ(p.clip.x, css_x);
      // The device position must follow from the CSS offset from the clip's corner, not from
      // adding up rounded widths, or errors would grow from piece to piece at scales such as
      // 1.2345.
      EXPECT_EQ(p.x, DevicePixels(p.clip.x - plan.clip.x, c.scale));
      EXPECT_LT(p.width, kMaxPieceSide);
      EXPECT_LT(p.height, kMaxPieceSide);
      // A piece may exceed the pixel target by at most one row of its own width.
      EXPECT_LE(p.width * p.height, kPiecePixels + p.width);
      next_x += p.width;
      css_x += p.clip.width;
    }
    // No further piece opens a row after the last one, so its right edge and the bottom of the
    // picture are checked here.
    EXPECT_EQ(next_x, plan.width);
    EXPECT_EQ(row_y + row_h, plan.height);
    const Piece& last = pieces.back();
    EXPECT_DOUBLE_EQ(last.clip.y + last.clip.height, plan.clip.y + plan.clip.height);
    EXPECT_DOUBLE_EQ(last.clip.x + last.clip.width, plan.clip.x + plan.clip.width);
  }
}

}  // namespace
}  // namespace glimpsor::browser
