#include "lib/core/duration.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using core::FormatDuration;
using core::ParseDuration;

TEST(ParseDuration, AcceptsSettingForms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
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
