// The image cache on a clock the test moves: freshness, least-recently-used eviction within the
// byte bound, images that cannot fit, refreshes; the strong tag; and the request headers that
// decide whether a stored image may answer (If-None-Match, Cache-Control: no-cache).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "src/server/conditional.hpp"
#include "src/server/image_cache.hpp"

namespace glimpsor::server {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told.
struct TestClock {
  core::Clock::time_point now = core::Clock::time_point() + 1000h;
  ImageCache::Clock Fn() {
    return [this] { return now; };
  }
};

// An image of `size` bytes of `fill`, kept from `stored`.
std::shared_ptr<const CapturedImage> Image(std::size_t size, core::Clock::time_point stored,
                                           char fill = 'x') {
  auto img = std::make_shared<CapturedImage>();
  img->bytes.assign(size, fill);
  img->content_type = "image/png";
  img->stored = stored;
  return img;
}

TEST(ImageCache, AnImageIsFreshForTheTimeLimitFromWhenItWasKept) {
  TestClock clock;
  ImageCache cache(10s, 1000, clock.Fn());
  auto img = Image(10, clock.now);
  ASSERT_TRUE(cache.Put("k", img));
  EXPECT_EQ(cache.Get("k"), img);
  EXPECT_EQ(cache.Get("other"), nullptr);
  clock.now += 10s - 1ns;
  EXPECT_EQ(cache.Get("k"), img) << "still fresh";
  clock.now += 1ns;
  EXPECT_EQ(cache.Get("k"), nullptr) << "stale at the time limit";
  EXPECT_EQ(cache.Entries(), 0u) << "a stale entry is dropped";
  EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(ImageCache, TheLeastRecentlyUsedGoFirstToKeepWithinTheBound) {
  TestClock clock;
  // Each entry costs 31 bytes (30 of image, 1 of key): three fit in 100.
  ImageCache cache(1h, 100, clock.Fn());
  for (const char* k : {"a", "b", "c"})
    ASSERT_TRUE(cache.Put(k, Image(30, clock.now)));
  EXPECT_EQ(cache.Bytes(), 93u);
  ASSERT_NE(cache.Get("a"), nullptr);  // now the most recently used; "b" is the least
  ASSERT_TRUE(cache.Put("d", Image(30, clock.now)));
  EXPECT_EQ(cache.Get("b"), nullptr);
  for (const char* k : {"a", "c", "d"})
    EXPECT_NE(cache.Get(k), nullptr) << k;
  EXPECT_EQ(cache.Bytes(), 93u);

  // One larger image pushes out as many as it needs, oldest use first ("a", then "c").
  ASSERT_TRUE(cache.Put("e", Image(60, clock.now)));
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("c"), nullptr);
  EXPECT_NE(cache.Get("d"), nullptr);
  EXPECT_NE(cache.Get("e"), nullptr);
  EXPECT_EQ(cache.Bytes(), 92u);
}

TEST(ImageCache, AnImageLargerThanTheWholeBoundIsNotKept) {
  TestClock clock;
  ImageCache cache(1h, 100, clock.Fn());
  ASSERT_TRUE(cache.Put("k", Image(10, clock.now)));
  ASSERT_TRUE(cache.Put("small", Image(10, clock.now)));
  EXPECT_TRUE(cache.Fits("k", 99));
  EXPECT_FALSE(cache.Fits("k", 100)) << "the key counts too";
  EXPECT_FALSE(cache.Fits("k", SIZE_MAX));
  EXPECT_FALSE(cache.Put("k", Image(100, clock.now)));
  EXPECT_EQ(cache.Get("k"), nullptr) << "no older picture answers after a newer one was taken";
  EXPECT_NE(cache.Get("small"), nullptr) << "nothing else was pushed out for it";
  EXPECT_EQ(cache.Bytes(), 15u);
}

TEST(ImageCache, ARefreshReplacesTheImageAndItsFreshness) {
  TestClock clock;
  ImageCache cache(10s, 1000, clock.Fn());
  ASSERT_TRUE(cache.Put("k", Image(100, clock.now, 'a')));
  clock.now += 8s;
  auto fresh = Image(50, clock.now, 'b');
  ASSERT_TRUE(cache.Put("k", fresh));
  EXPECT_EQ(cache.Entries(), 1u);
  EXPECT_EQ(cache.Bytes(), 51u) << "the old image's bytes are no longer counted";
  clock.now += 8s;
  EXPECT_EQ(cache.Get("k"), fresh) << "fresh from the refresh, not from the first capture";
}

// Hostile sizes: a cache asked to keep many 50 MB images stays within its bound, and one that is
// too small for any of them keeps none.
TEST(ImageCache, BigImagesNeverTakeTheCacheOverItsBound) {
  TestClock clock;
  const auto big = Image(50 << 20, clock.now);
  struct Case {
    std::size_t bound;
    std::size_t entries;
  } cases[] = {{128u << 20, 2}, {32u << 20, 0}, {50u << 20, 0}, {(50u << 20) + 1, 1}};
  for (const auto& c : cases) {
    ImageCache cache(1h, c.bound, clock.Fn());
    for (int i = 0; i < 6; ++i) {
      cache.Put(std::to_string(i), big);  // one image, kept under many keys
      ASSERT_LE(cache.Bytes(), c.bound);
    }
    EXPECT_EQ(cache.Entries(), c.entries) << c.bound;
  }
}

TEST(StrongTag, IsTheQuotedSha256OfTheBytes) {
  EXPECT_EQ(StrongTag("abc"),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(StrongTag(""), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  EXPECT_NE(StrongTag(std::string(1 << 20, 'x')), StrongTag(std::string((1 << 20) + 1, 'x')));
}

Headers With(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (const auto& [name, value] : fields)
    h.Add(name, value);
  return h;
}

TEST(Conditional, IfNoneMatchUsesTheWeakComparison) {
  const std::string tag = "\"3a7f\"";
  struct Case {
    std::vector<const char*> fields;  // If-None-Match values
    bool names;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"\"3a7f\""}, true},
      {{"W/\"3a7f\""}, true},
      {{"*"}, true},
      {{"\"x\", \"3a7f\""}, true},
      {{"\"x\",W/\"3a7f\" "}, true},
      {{"\"a,b\", \"3a7f\""}, true},  // a comma inside a tag separates nothing
      {{"\"x\"", "\"3a7f\""}, true},  // the list split over two fields
      {{"\"3a7\""}, false},
      {{"\"3a7f0\""}, false},
      {{"3a7f"}, false},         // not quoted
      {{"\"3A7F\""}, false},     // opaque text compares exactly
      {{"w/\"3a7f\""}, false},   // the prefix is "W/"
      {{"x, \"3a7f\""}, false},  // read up to the first malformed member
      {{"\"3a7f"}, false},       // unterminated
  };
  for (const auto& c : cases) {
    Headers h;
    for (const char* v : c.fields)
      h.Add("If-None-Match", v);
    EXPECT_EQ(NoneMatchNames(h, tag), c.names) << (c.fields.empty() ? "(none)" : c.fields[0]);
  }
  EXPECT_TRUE(NoneMatchNames(With({{"If-None-Match", "\"3a7f\""}}), "W/\"3a7f\""))
      << "a weak tag of ours compares the same way";
  EXPECT_FALSE(NoneMatchNames(With({{"If-Match", "\"3a7f\""}}), tag));
}

TEST(Conditional, NoCacheDirective) {
  struct Case {
    const char* value;
    bool no_cache;
  } cases[] = {
      {"no-cache", true},
      {"No-Cache", true},
      {"  no-cache  ", true},
      {"max-age=0, no-cache", true},
      {"no-cache=\"Set-Cookie\"", true},
      {"max-age=0", false},
      {"no-store", false},
      {"no-cache-please", false},
      {"x=\"a, no-cache\"", false},      // inside a quoted value
      {"x=\"a\\\", no-cache\"", false},  // an escaped quote does not end it
      {"x=\"a\", no-cache", true},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoCache(With({{"Cache-Control", c.value}})), c.no_cache) << c.value;
  EXPECT_TRUE(NoCache(With({{"Cache-Control", "max-age=5"}, {"cache-control", "no-cache"}})));
  EXPECT_FALSE(NoCache(With({{"Pragma", "no-cache"}})));
}

}  // namespace
}  // namespace glimpsor::server
