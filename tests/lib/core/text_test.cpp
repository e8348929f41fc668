#include "lib/core/text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(core::Lower("HTTPS://Ex-AMPLE.org/ÄB"), "https://ex-ample.org/Äb");  // Ä stays as it is
  EXPECT_EQ(core::Lower(""), "");
  EXPECT_TRUE(core::EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(core::EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(
      core::EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
}

TEST(Text, BooleanWords) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::ParseBool(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
