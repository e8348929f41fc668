/*
 * Checks SHA-256 and HMAC-SHA256 against fixed hex digests, and checks that a scope guard runs its
 * action at scope exit. Both digest tests take an optional digest, stop if it is empty, and turn
 * it into hex for a readable comparison.
 */
#include "lib/core/digest.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/core/scope.hpp"
#include "lib/core/text.hpp"

namespace {

TEST(Digest, Sha256OfKnownTexts) {
  const struct {
    std::string text;
    // The text is a std::string so that it can hold a NUL: built with length 3, "a\0b" is hashed
    // whole, where a plain literal would end after "a".
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    const std::optional<core::Sha256Digest> d = core::Sha256(c.text);
    ASSERT_TRUE(d.has_value());
    std::string hex;
    core::AppendHex(hex, *d);
    EXPECT_EQ(hex, c.want) << c.text.size();
  }
}

// RFC 4231's cases, and the empty key (which the crypto library must not take for "no key").
TEST(Digest, HmacSha256OfKnownTexts) {
  const struct {
    std::string key;
    std::string text;
    std::string want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const std::optional<core::Sha256Digest> d = core::HmacSha256(c.key, c.text);
    ASSERT_TRUE(d.has_value());
    // Declared inside the loop because AppendHex adds to what the string already holds.
    std::string hex;
    core::AppendHex(hex, *d);
    EXPECT_EQ(hex, c.want) << c.text;
  }
}

TEST(Scope, AtExitRunsOnceHoweverTheScopeIsLeft) {
  int runs = 0;
  {
    const core::AtExit once{[&runs] { ++runs; }};
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  // Leaves the guard's scope by return or by exception, so both exits go through the same guard.
  auto leave_early = [&runs](bool early) {
    const core::AtExit once{[&runs] { ++runs; }};
    if (early) return;
    throw std::runtime_error("left by an exception");
  };
  leave_early(true);
  EXPECT_EQ(runs, 2);
  // EXPECT_THROW catches the exception, so the stack has unwound and the guard has run before the
  // count is read.
  EXPECT_THROW(leave_early(false), std::runtime_error);
  EXPECT_EQ(runs, 3);
}

}  // namespace
