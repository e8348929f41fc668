// The encoder against the decoder: a picture handed over in uneven batches of rows comes back
// pixel for pixel (PNG, with and without alpha); JPEG and WebP make pictures of the right size;
// each format's side limit, wrong row counts and damaged input are refused with a reason.
#include "lib/raster/raster.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace glimpsor::raster {
namespace {

// A picture whose every pixel differs from its neighbours: a wrong row or column shows.
std::vector<std::uint8_t> Pattern(std::int64_t w, std::int64_t h, bool alpha) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * w + x) * 4)];
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = alpha ? static_cast<std::uint8_t>(x + y * 3) : 255;
    }
  }
  return px;
}

// Encodes `px` in batches of the given sizes (cycled until every row is in).
std::optional<std::string> Encode(const EncodeOptions& o, const std::vector<std::uint8_t>& px,
                                  const std::vector<std::int64_t>& batches, std::string& error) {
  auto e = Encoder::Open(o, error);
  if (!e) return std::nullopt;
  std::int64_t y = 0;
  for (std::size_t i = 0; y < o.height; ++i) {
    const std::int64_t n = std::min(batches[i % batches.size()], o.height - y);
    if (!e->Append(px.data() + y * o.width * 4, n)) {
      error = e->Error();
      return std::nullopt;
    }
    y += n;
  }
  auto out = e->Finish();
  if (!out) error = e->Error();
  return out;
}

TEST(Raster, PngComesBackPixelForPixel) {
  struct Case {
    std::int64_t w, h;
    bool alpha;
    std::vector<std::int64_t> batches;
  };
  const Case cases[] = {
      {1, 1, false, {1}},
      {37, 101, false, {1, 17, 50}},
      {37, 101, true, {101}},
      {300, 7, true, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.alpha ? " alpha" : ""));
    const auto px = Pattern(c.w, c.h, c.alpha);
    std::string error;
    auto png = Encode({Format::Png, c.w, c.h, 0, c.alpha}, px, c.batches, error);
    ASSERT_TRUE(png) << error;
    auto back = DecodePng(*png, c.w * c.h, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_EQ(back->pixels, px);
  }
}

TEST(Raster, JpegAndWebpHaveTheirSize) {
  const auto px = Pattern(64, 48, false);
  std::string error;
  auto jpeg = Encode({Format::Jpeg, 64, 48, 90, false}, px, {5}, error);
  ASSERT_TRUE(jpeg) << error;
  ASSERT_GT(jpeg->size(), 200u);
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  // The frame header holds height then width, big-endian.
  const auto sof = jpeg->find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ((std::uint8_t((*jpeg)[sof + 5]) << 8) | std::uint8_t((*jpeg)[sof + 6]), 48);
  EXPECT_EQ((std::uint8_t((*jpeg)[sof + 7]) << 8) | std::uint8_t((*jpeg)[sof + 8]), 64);

  for (bool alpha : {false, true}) {
    auto webp = Encode({Format::Webp, 64, 48, 80, alpha}, px, {7}, error);
    ASSERT_TRUE(webp) << error;
    EXPECT_EQ(webp->substr(0, 4), "RIFF");
    EXPECT_EQ(webp->substr(8, 4), "WEBP");
  }
}

// WebP converts rows as they arrive, in bands: however the rows are handed over, the picture is
// the one a single batch makes (odd sizes and an odd height included).
TEST(Raster, WebpInBatchesIsTheSameAsInOne) {
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "alpha" : "opaque");
    const auto px = Pattern(75, 63, alpha);
    std::string error;
    auto whole = Encode({Format::Webp, 75, 63, 80, alpha}, px, {63}, error);
    ASSERT_TRUE(whole) << error;
    for (const auto& batches : std::vector<std::vector<std::int64_t>>{{1}, {3, 4}, {10, 1, 7}}) {
      auto parts = Encode({Format::Webp, 75, 63, 80, alpha}, px, batches, error);
      ASSERT_TRUE(parts) << error;
      EXPECT_EQ(*parts, *whole) << "batches of " << batches[0];
    }
  }
}

TEST(Raster, RefusesWhatItCannotMake) {
  struct Case {
    const char* name;
    EncodeOptions options;
  };
  const Case cases[] = {
      {"no width", {Format::Png, 0, 10}},
      {"no height", {Format::Jpeg, 10, 0}},
      {"webp taller than its limit", {Format::Webp, 10, kMaxWebpSide + 1}},
      {"webp wider than its limit", {Format::Webp, kMaxWebpSide + 1, 10}},
      {"jpeg taller than its limit", {Format::Jpeg, 10, kMaxJpegSide + 1}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(Encoder::Open(c.options, error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // At the limit, WebP opens.
  std::string error;
  EXPECT_NE(Encoder::Open({Format::Webp, 1, kMaxWebpSide}, error), nullptr) << error;
}

TEST(Raster, WrongRowCountsFail) {
  const auto px = Pattern(8, 4, false);
  std::string error;
  for (Format f : {Format::Png, Format::Jpeg, Format::Webp}) {
    auto more = Encoder::Open({f, 8, 4}, error);
    ASSERT_NE(more, nullptr) << error;
    EXPECT_TRUE(more->Append(px.data(), 3));
    EXPECT_FALSE(more->Append(px.data(), 2)) << "five rows of four";
    EXPECT_FALSE(more->Error().empty());
    EXPECT_FALSE(more->Finish());

    auto fewer = Encoder::Open({f, 8, 4}, error);
    ASSERT_NE(fewer, nullptr) << error;
    EXPECT_TRUE(fewer->Append(px.data(), 3));
    EXPECT_FALSE(fewer->Finish()) << "a row is missing";
    EXPECT_EQ(fewer->Error(), "the picture is missing rows");
  }
}

TEST(Raster, DecodingRefusesDamagedAndOversizedPictures) {
  const auto px = Pattern(20, 20, false);
  std::string error;
  auto png = Encode({Format::Png, 20, 20}, px, {20}, error);
  ASSERT_TRUE(png) << error;
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t max_pixels;
  };
  const Case cases[] = {
      {"empty", "", 1000},
      {"not a png", "GIF89a and more bytes", 1000},
      {"cut short", png->substr(0, png->size() / 2), 1000},
      {"more pixels than allowed", *png, 399},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_FALSE(DecodePng(c.bytes, c.max_pixels, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  EXPECT_TRUE(DecodePng(*png, 400, error)) << error;
}

}  // namespace
}  // namespace glimpsor::raster
