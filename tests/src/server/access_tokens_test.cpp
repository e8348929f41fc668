// The access token set: the list and file forms of the setting, what is refused (without the
// refused token in any message), the comparison and the identifier, and a watched file that is
// re-read when it changes and kept in force when a re-read fails.
#include "src/server/access_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/log_sink.hpp"
#include "tests/support/testing/temp_dir.hpp"

namespace glimpsor::server {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::MemorySink;
using ::testing::Not;
using Tokens = std::vector<std::string>;

// What a parse gave: the tokens, or the failure's message.
struct Parsed {
  Tokens tokens;
  std::string error;
};

Parsed Of(const errors::Result<Tokens>& r) {
  if (r) return {*r, ""};
  const errors::Error* e = errors::AsError(r.Failure());
  return {{}, e ? e->msg : r.Reason()};
}

const std::string kRefused = " contains whitespace or a control character";

TEST(TokenList, TrimsDropsEmptyPiecesAndRefusesWhatIsNoToken) {
  const struct {
    std::string list;
    Tokens tokens;
    std::string error;  // empty: the tokens
  } cases[] = {
      {"alpha", {"alpha"}, ""},
      {" alpha , beta ", {"alpha", "beta"}, ""},
      {"\talpha\t,,beta,", {"alpha", "beta"}, ""},
      {"a@b:c/d=e+f%20", {"a@b:c/d=e+f%20"}, ""},
      {"\xce\xb3\xce\xb4", {"\xce\xb3\xce\xb4"}, ""},  // bytes above ASCII are token bytes
      {",", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"   ", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {" , \t, ", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"secret one", {}, "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"ok,secret\ttwo", {}, "GLIMPSOR_API_TOKENS: item 2 of the list" + kRefused},
      {"ok,,secret\nthree", {}, "GLIMPSOR_API_TOKENS: item 3 of the list" + kRefused},
      {"secret\x01"
       "four",
       {},
       "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"secret\x7f"
       "five",
       {},
       "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
  };
  for (const auto& c : cases) {
    Parsed got = Of(ParseTokenList(c.list));
    EXPECT_EQ(got.tokens, c.tokens) << '"' << c.list << '"';
    EXPECT_EQ(got.error, c.error) << '"' << c.list << '"';
  }
}

TEST(TokenLines, OneTokenALineBlankLinesIgnored) {
  const std::string path = "/etc/glimpsor/tokens";
  const struct {
    std::string text;
    Tokens tokens;
    std::string error;  // empty: the tokens
  } cases[] = {
      {"alpha\nbeta\n", {"alpha", "beta"}, ""},
      {"alpha\nbeta", {"alpha", "beta"}, ""},
      {"\n\n  alpha \r\n\tbeta\t\r\n\n", {"alpha", "beta"}, ""},
      {"a,b\n", {"a,b"}, ""},  // no list in a file: a comma is a token byte
      {"", {}, "GLIMPSOR_API_TOKENS: token file /etc/glimpsor/tokens holds no token"},
      {"\n \n\t\r\n", {}, "GLIMPSOR_API_TOKENS: token file /etc/glimpsor/tokens holds no token"},
      {"alpha\nsecret one\n",
       {},
       "GLIMPSOR_API_TOKENS: line 2 of token file /etc/glimpsor/tokens" + kRefused},
      {"secret\rtwo\n",
       {},
       "GLIMPSOR_API_TOKENS: line 1 of token file /etc/glimpsor/tokens" + kRefused},
  };
  for (const auto& c : cases) {
    Parsed got = Of(ParseTokenLines(c.text, path));
    EXPECT_EQ(got.tokens, c.tokens) << '"' << c.text << '"';
    EXPECT_EQ(got.error, c.error) << '"' << c.text << '"';
  }
}

TEST(TokenID, IsAPrefixOfTheTokensSha256) {
  EXPECT_EQ(TokenID("abc"), "token:ba7816bf8f01cfea");  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(TokenID(""), "token:e3b0c44298fc1c14");
  EXPECT_NE(TokenID("abd"), TokenID("abc"));
}

TEST(AccessTokens, MatchesOnlyATokenEqualToTheCandidate) {
  auto made = AccessTokens::New(" tok-alpha-7d1e , tok-beta-2c9f,\xce\xb3", nullptr);
  ASSERT_TRUE(made) << made.Reason();
  ASSERT_NE(*made, nullptr);
  const AccessTokens& set = **made;
  const std::string long_candidate(10 * 1024, 'a');
  const struct {
    std::string candidate;
    std::optional<std::string> id;
  } cases[] = {
      {"tok-alpha-7d1e", TokenID("tok-alpha-7d1e")},
      {"tok-beta-2c9f", TokenID("tok-beta-2c9f")},
      {"\xce\xb3", TokenID("\xce\xb3")},
      {"tok-alpha-7d1", std::nullopt},
      {"tok-alpha-7d1ee", std::nullopt},
      {"TOK-ALPHA-7D1E", std::nullopt},
      {" tok-alpha-7d1e", std::nullopt},  // what the set holds was trimmed, a candidate is not
      {std::string("tok-alpha-7d1e\0", 15), std::nullopt},
      {"tok-alpha-7d1e,tok-beta-2c9f", std::nullopt},
      {"", std::nullopt},
      {long_candidate, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set.Match(c.candidate), c.id) << '"' << c.candidate.substr(0, 40) << '"';
}

class TokenFile : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "tokens") const { return dir_.Path(name); }
  // Replaces the file the way a deployment would: a new file renamed over the old one.
  void Write(const std::string& text, const std::string& name = "tokens") const {
    fs::rename(dir_.Write(name + ".new", text), Path(name));
  }

  testing::TempDir dir_{"glimpsor-tokens"};
};

TEST_F(TokenFile, NoSettingNoTokens) {
  auto made = AccessTokens::New("", nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, nullptr);
}

// A setting that gives no valid token refuses to build a set; the message names the setting and
// the file, never the token.
TEST_F(TokenFile, RefusesASettingThatGivesNoValidToken) {
  Write("", "empty");
  Write("\n  \n\r\n", "blank");
  Write("tok-good-91aa\nsecret one\n", "bad-line");
  fs::create_directory(Path("dir"));
  const struct {
    std::string setting;
    std::string message;
  } cases[] = {
      {",", "GLIMPSOR_API_TOKENS: the list holds no token"},
      {" ", "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"secret one", "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"@", "GLIMPSOR_API_TOKENS: no token file is named after \"@\""},
      {"@ ", "GLIMPSOR_API_TOKENS: no token file is named after \"@\""},
      {"@" + Path("empty"), "GLIMPSOR_API_TOKENS: token file " + Path("empty") + " holds no token"},
      {"@" + Path("blank"), "GLIMPSOR_API_TOKENS: token file " + Path("blank") + " holds no token"},
      {" @" + Path("bad-line"),
       "GLIMPSOR_API_TOKENS: line 2 of token file " + Path("bad-line") + kRefused},
      {"@" + Path("missing"), "GLIMPSOR_API_TOKENS: unable to read token file " + Path("missing") +
                                  ": No such file or directory"},
      {"@" + Path("dir"),
       "GLIMPSOR_API_TOKENS: token file " + Path("dir") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto made = AccessTokens::New(c.setting, nullptr);
    ASSERT_FALSE(made) << c.setting;
    const errors::Error* e = errors::AsError(made.Failure());
    ASSERT_NE(e, nullptr) << c.setting;
    EXPECT_EQ(e->code, errors::ErrServer) << c.setting;
    EXPECT_EQ(e->msg, c.message) << c.setting;
    EXPECT_THAT(made.Reason(), Not(HasSubstr("secret"))) << c.setting;
  }
}

TEST_F(TokenFile, RefusesAFileOverTheLimit) {
  Write(std::string(kTokenFileLimit + 1, 'a'));
  auto made = AccessTokens::New("@" + Path(), nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(errors::AsError(made.Failure())->msg,
            "GLIMPSOR_API_TOKENS: token file " + Path() + " is larger than 1048576 bytes");
}

// The watcher re-reads a changed file; a re-read that finds no usable token keeps the tokens in
// force and says so once per change; the next good file replaces them.
TEST_F(TokenFile, ReloadsOnChangeAndKeepsTheTokensWhenAReloadFails) {
  Write("tok-first-0a1b\n");
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  auto made = AccessTokens::New("@" + Path(), log, std::chrono::milliseconds(10));
  ASSERT_TRUE(made) << made.Reason();
  const AccessTokens& set = **made;
  EXPECT_TRUE(set.Match("tok-first-0a1b"));

  Write("tok-second-3c4d\n\ntok-third-5e6f\n");
  ASSERT_TRUE(Eventually([&] { return set.Match("tok-second-3c4d").has_value(); }));
  EXPECT_EQ(set.Match("tok-third-5e6f"), TokenID("tok-third-5e6f"));
  EXPECT_FALSE(set.Match("tok-first-0a1b"));
  EXPECT_EQ(sink->Find({"[INFO ] access tokens reloaded", "\"tokens\":2"}).size(), 1u)
      << sink->Text();

  const std::string kept = "[ERROR] unable to reload access tokens, keeping the previous ones";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string reason;
  } failures[] = {
      {"emptied", [&] { Write(""); }, "holds no token"},
      {"a refused line", [&] { Write("tok-fourth-7a8b\nsecret one\n"); }, "line 2 of token file"},
      {"removed", [&] { fs::remove(Path()); }, "No such file or directory"},
  };
  std::size_t failed = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    f.change();
    ++failed;
    ASSERT_TRUE(Eventually([&] { return sink->Find({kept}).size() >= failed; })) << sink->Text();
    const std::string line = sink->Find({kept}).back();
    EXPECT_THAT(line, HasSubstr(f.reason));
    EXPECT_THAT(line, HasSubstr("GLIMPSOR_API_TOKENS"));
    EXPECT_THAT(line, HasSubstr("\"path\":\"" + Path() + "\""));
    EXPECT_EQ(set.Match("tok-second-3c4d"), TokenID("tok-second-3c4d"));
    EXPECT_FALSE(set.Match("tok-fourth-7a8b"));
  }
  Write("tok-fifth-9c0d\n");
  ASSERT_TRUE(Eventually([&] { return set.Match("tok-fifth-9c0d").has_value(); }));
  EXPECT_FALSE(set.Match("tok-second-3c4d"));
  // One line per failed change, however often the unchanged file was looked at meanwhile.
  EXPECT_EQ(sink->Find({kept}).size(), failed) << sink->Text();
  EXPECT_THAT(sink->Text(), Not(HasSubstr("tok-")));
  EXPECT_THAT(sink->Text(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace glimpsor::server
