/*
 * Checks durations in both directions, text to nanoseconds and back to text, and then the cached
 * UTC clock text. The duration tests are tables of inputs and exact results that reach both ends
 * of the nanosecond range. The clock test has no fixed answer, so it compares against strftime
 * readings taken around each call.
 */
#include "lib/core/duration.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using core::FormatDuration;
using core::ParseDuration;

TEST(ParseDuration, AcceptsSettingForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // Units add up, so "1m30s" is 60 + 30 = 90s, and a fraction scales its own unit, so "1.5h" is
  // 90min. The micro sign and the Greek mu are different characters, and both are accepted. The
  // last two rows are the exact limits of a signed 64-bit count.
  const Case cases[] = {
      {"0", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"-1.5s", -1500ms},
      {"+2m", 2min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"850µs", 850us},
      {"3μs", 3us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0ns},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RejectsInvalidText) {
  // A bare number needs a unit unless it is "0". "9223372036854775808ns" is one above the largest
  // count, so it must be refused and not wrap.
  for (const char* text : {"", "30", "-", "s", "1x", "1.5", ".s", "1 s", "1s ", "abc", "1e3s",
                           "9223372036854775808ns", "10000000000000000000h", "0x10s", "--1s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(FormatDuration, MatchesLatencyText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Hours are the largest unit, so three days stay "72h", and zero units after the first are kept,
  // as in "2h0m0s". The minimum has no positive counterpart in 64 bits, so its sign cannot be
  // handled by plain negation.
  const Case cases[] = {
      {0ns, "0s"},         {7ns, "7ns"},
      {850us, "850µs"},    {1500ns, "1.5µs"},
      {12500us, "12.5ms"}, {250ms, "250ms"},
      {1500ms, "1.5s"},    {90s, "1m30s"},
      {2h, "2h0m0s"},      {72h + 3min + 500ms, "72h3m0.5s"},
      {-1500ms, "-1.5s"},  {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The clock's text in each format asked for, whichever formats a thread mixes (more than it keeps
// made), and a format too long to keep.
TEST(UtcNowText, IsTheTimeInEachFormat) {
  auto direct = [](const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[128];
    std::strftime(out, sizeof out, format, &tm);
    return std::string(out);
  };
  const char* formats[] = {"%Y-%m-%dT%H:%M:%S",
                           "%a, %d %b %Y %H:%M:%S GMT",
                           "%H",
                           "%M:%S",
                           "%S",
                           "%Y and a format longer than the kept ones: %S"};
  // Later rounds return to formats after the others have been used in between.
  for (int round = 0; round < 3; ++round) {
    for (const char* f : formats) {
      // Read between two direct readings, so a second that turns meanwhile shows as one of them.
      std::string before = direct(f);
      std::string text = core::UtcNowText(f);
      std::string after = direct(f);
      EXPECT_TRUE(text == before || text == after) << f << ": " << text;
    }
  }
  // A second later the text has moved on with the clock.
  const std::string first = core::UtcNowText("%S");
  // Polls for up to 300 × 10ms = 3s, ending as soon as the second differs from the first text.
  for (int i = 0; i < 300 && direct("%S") == first; ++i)
    std::this_thread::sleep_for(10ms);
  std::string before = direct("%S");
  std::string text = core::UtcNowText("%S");
  EXPECT_NE(text, first);
  EXPECT_TRUE(text == before || text == direct("%S")) << text;
}
