#include "lib/core/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(core::Lower("HTTPS://Ex-AMPLE.org/ÄB"), "https://ex-ample.org/Äb");  // Ä stays as it is
  EXPECT_EQ(core::Lower(""), "");
  EXPECT_EQ(core::Upper("https://ex-ample.org/äb[{"), "HTTPS://EX-AMPLE.ORG/äB[{");  // ä stays too
  EXPECT_TRUE(core::EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(core::EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(
      core::EqualFold("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
}

TEST(Text, TrimBlanksTakesOnlySpacesAndTabsAtTheEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {" ", ""},      {" \t \t", ""},     {"a", "a"},
      {"  a b\t", "a b"}, {"\ta\t", "a"}, {"\na\r", "\na\r"},  // other control bytes stay
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::TrimBlanks(c.in), c.out) << '"' << c.in << '"';
}

TEST(Text, HexDigitsAreAppendedHighNibbleFirst) {
  const struct {
    std::vector<unsigned char> bytes;
    std::string want;
  } cases[] = {
      {{}, "pre:"},
      {{0x00}, "pre:00"},
      {{0x0f, 0xf0, 0xff, 0xa5, 0x5a}, "pre:0ff0ffa55a"},
  };
  for (const auto& c : cases) {
    std::string out = "pre:";
    core::AppendHex(out, c.bytes);
    EXPECT_EQ(out, c.want);
  }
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

TEST(Text, UserinfoIsTakenOutOfAddresses) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@example.test/a?b=c", "http://example.test/a?b=c"},
      {"https://user@example.test", "https://example.test"},
      {"http://a@b:c@example.test:8080/", "http://example.test:8080/"},  // up to the last '@'
      {"http://:@example.test/", "http://example.test/"},
      {"http://example.test/path@not-userinfo", "http://example.test/path@not-userinfo"},
      {"http://example.test/?q=x@y", "http://example.test/?q=x@y"},
      {"http://example.test#frag@x", "http://example.test#frag@x"},
      {"//user:pw@example.test/", "//example.test/"},
      {"not an address", "not an address"},
      {"mailto:someone@example.test", "mailto:someone@example.test"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::WithoutUserinfo(c.in), c.out) << c.in;
}

}  // namespace
