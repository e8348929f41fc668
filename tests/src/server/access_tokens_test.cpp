// The access token set: the list and file forms of the setting, what is refused (without the
// refused token in any message), the comparison and the identifier, a watched file that is re-read
// when it changes and has settled, never half-written, and kept in force when a re-read fails; and
// the count of failed attempts per client.
#include "src/server/access_tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/server/failed_attempts.hpp"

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
const std::string kShort = " is shorter than 16 characters";

TEST(TokenList, TrimsDropsEmptyPiecesAndRefusesWhatIsNoToken) {
  const struct {
    std::string list;
    Tokens tokens;
    std::string error;  // empty: the tokens
  } cases[] = {
      {"alpha-token-00001", {"alpha-token-00001"}, ""},
      {" alpha-token-00001 , beta-token-000002 ", {"alpha-token-00001", "beta-token-000002"}, ""},
      {"\talpha-token-00001\t,,beta-token-000002,", {"alpha-token-00001", "beta-token-000002"}, ""},
      {"a@b:c/d=e+f%20ghij", {"a@b:c/d=e+f%20ghij"}, ""},
      {"0123456789abcdef", {"0123456789abcdef"}, ""},  // exactly the shortest
      // bytes above ASCII are token bytes, and count one each
      {"\xce\xb3\xce\xb4\xce\xb3\xce\xb4\xce\xb3\xce\xb4\xce\xb3\xce\xb4",
       {"\xce\xb3\xce\xb4\xce\xb3\xce\xb4\xce\xb3\xce\xb4\xce\xb3\xce\xb4"},
       ""},
      {",", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"   ", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {" , \t, ", {}, "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"tok-5", {}, "GLIMPSOR_API_TOKENS: item 1 of the list" + kShort},
      {"0123456789abcde", {}, "GLIMPSOR_API_TOKENS: item 1 of the list" + kShort},
      {"alpha-token-00001,, short-token ", {}, "GLIMPSOR_API_TOKENS: item 3 of the list" + kShort},
      {"\xce\xb3\xce\xb4", {}, "GLIMPSOR_API_TOKENS: item 1 of the list" + kShort},
      {"secret one-and-more", {}, "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"alpha-token-00001,secret\ttwo-and-more",
       {},
       "GLIMPSOR_API_TOKENS: item 2 of the list" + kRefused},
      {"alpha-token-00001,,secret\nthree-and-more",
       {},
       "GLIMPSOR_API_TOKENS: item 3 of the list" + kRefused},
      {"secret\x01"
       "four-and-more",
       {},
       "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"secret\x7f"
       "five-and-more",
       {},
       "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
  };
  for (const auto& c : cases) {
    Parsed got = Of(ParseTokenList(c.list));
    EXPECT_EQ(got.tokens, c.tokens) << '"' << c.list << '"';
    EXPECT_EQ(got.error, c.error) << '"' << c.list << '"';
    EXPECT_THAT(got.error, Not(HasSubstr("secret"))) << '"' << c.list << '"';
    EXPECT_THAT(got.error, Not(HasSubstr("tok-5"))) << '"' << c.list << '"';
  }
}

TEST(TokenLines, OneTokenALineBlankLinesIgnored) {
  const std::string path = "/etc/glimpsor/tokens";
  const struct {
    std::string text;
    Tokens tokens;
    std::string error;  // empty: the tokens
  } cases[] = {
      {"alpha-token-00001\nbeta-token-000002\n", {"alpha-token-00001", "beta-token-000002"}, ""},
      {"alpha-token-00001\nbeta-token-000002", {"alpha-token-00001", "beta-token-000002"}, ""},
      {"\n\n  alpha-token-00001 \r\n\tbeta-token-000002\t\r\n\n",
       {"alpha-token-00001", "beta-token-000002"},
       ""},
      {"alpha-token,beta-token\n", {"alpha-token,beta-token"}, ""},  // no list in a file
      {"", {}, "GLIMPSOR_API_TOKENS: token file /etc/glimpsor/tokens holds no token"},
      {"\n \n\t\r\n", {}, "GLIMPSOR_API_TOKENS: token file /etc/glimpsor/tokens holds no token"},
      {"alpha-token-00001\nsecret one-and-more\n",
       {},
       "GLIMPSOR_API_TOKENS: line 2 of token file /etc/glimpsor/tokens" + kRefused},
      {"secret\rtwo-and-more\n",
       {},
       "GLIMPSOR_API_TOKENS: line 1 of token file /etc/glimpsor/tokens" + kRefused},
      {"alpha-token-00001\n\n tok-5 \n",
       {},
       "GLIMPSOR_API_TOKENS: line 3 of token file /etc/glimpsor/tokens" + kShort},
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
  const std::string gamma = "\xce\xb3\xce\xb3\xce\xb3\xce\xb3\xce\xb3\xce\xb3\xce\xb3\xce\xb3";
  auto made = AccessTokens::New(" tok-alpha-7d1e-0001 , tok-beta-2c9f-00002," + gamma, nullptr);
  ASSERT_TRUE(made) << made.Reason();
  ASSERT_NE(*made, nullptr);
  const AccessTokens& set = **made;
  const std::string long_candidate(10 * 1024, 'a');
  const struct {
    std::string candidate;
    std::optional<std::string> id;
  } cases[] = {
      {"tok-alpha-7d1e-0001", TokenID("tok-alpha-7d1e-0001")},
      {"tok-beta-2c9f-00002", TokenID("tok-beta-2c9f-00002")},
      {gamma, TokenID(gamma)},
      {"tok-alpha-7d1e-000", std::nullopt},
      {"tok-alpha-7d1e-00011", std::nullopt},
      {"TOK-ALPHA-7D1E-0001", std::nullopt},
      {" tok-alpha-7d1e-0001", std::nullopt},  // what the set holds was trimmed, a candidate is not
      {std::string("tok-alpha-7d1e-0001\0", 20), std::nullopt},
      {"tok-alpha-7d1e-0001,tok-beta-2c9f-00002", std::nullopt},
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
  Write("tok-good-91aa-file\nsecret one\n", "bad-line");
  Write("tok-good-91aa-file\nsecret\n", "short-line");
  fs::create_directory(Path("dir"));
  const struct {
    std::string setting;
    std::string message;
  } cases[] = {
      {",", "GLIMPSOR_API_TOKENS: the list holds no token"},
      {" ", "GLIMPSOR_API_TOKENS: the list holds no token"},
      {"secret one", "GLIMPSOR_API_TOKENS: item 1 of the list" + kRefused},
      {"secret", "GLIMPSOR_API_TOKENS: item 1 of the list" + kShort},
      {"tok-good-91aa-file,secret", "GLIMPSOR_API_TOKENS: item 2 of the list" + kShort},
      {"@" + Path("short-line"),
       "GLIMPSOR_API_TOKENS: line 2 of token file " + Path("short-line") + kShort},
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
  Write("tok-first-0a1b-file\n");
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  auto made = AccessTokens::New("@" + Path(), log, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(50));
  ASSERT_TRUE(made) << made.Reason();
  const AccessTokens& set = **made;
  EXPECT_TRUE(set.Match("tok-first-0a1b-file"));

  Write("tok-second-3c4d-file\n\ntok-third-5e6f-file\n");
  ASSERT_TRUE(Eventually([&] { return set.Match("tok-second-3c4d-file").has_value(); }));
  EXPECT_EQ(set.Match("tok-third-5e6f-file"), TokenID("tok-third-5e6f-file"));
  EXPECT_FALSE(set.Match("tok-first-0a1b-file"));
  EXPECT_EQ(sink->Find({"[INFO ] access tokens reloaded", "\"tokens\":2"}).size(), 1u)
      << sink->Text();

  const std::string kept = "[ERROR] unable to reload access tokens, keeping the previous ones";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string reason;
  } failures[] = {
      {"emptied", [&] { Write(""); }, "holds no token"},
      {"a refused line", [&] { Write("tok-fourth-7a8b-file\nsecret one\n"); },
       "line 2 of token file"},
      {"a short token", [&] { Write("tok-fourth-7a8b-file\ntok-4\n"); }, "line 2 of token file"},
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
    EXPECT_EQ(set.Match("tok-second-3c4d-file"), TokenID("tok-second-3c4d-file"));
    EXPECT_FALSE(set.Match("tok-fourth-7a8b-file"));
  }
  Write("tok-fifth-9c0d-file\n");
  ASSERT_TRUE(Eventually([&] { return set.Match("tok-fifth-9c0d-file").has_value(); }));
  EXPECT_FALSE(set.Match("tok-second-3c4d-file"));
  // One line per failed change, however often the unchanged file was looked at meanwhile.
  EXPECT_EQ(sink->Find({kept}).size(), failed) << sink->Text();
  EXPECT_THAT(sink->Text(), Not(HasSubstr("tok-")));
  EXPECT_THAT(sink->Text(), Not(HasSubstr("secret")));
}

using std::chrono::milliseconds;

// A file written in place, in two halves with a pause between them that the watcher looks into,
// is read only once it is whole: the first half, a token in its own right, is never accepted.
TEST_F(TokenFile, AFileWrittenInTwoHalvesIsNeverHalfApplied) {
  const std::string whole = "tok-written-in-two-halves-0123456789abcdef";
  const std::string half = whole.substr(0, 20);
  Write("tok-before-the-write-0001\n");
  auto sink = std::make_shared<MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  const milliseconds every(10);  // the settling time stays the default second
  auto made = AccessTokens::New("@" + Path(), log, every);
  ASSERT_TRUE(made) << made.Reason();
  const AccessTokens& set = **made;

  // Asks, until the whole token is in force, whether the half ever was.
  std::atomic<bool> half_accepted{false};
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done) {
      if (set.Match(half)) half_accepted = true;
      if (set.Match(whole)) done = true;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });

  std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
  out << half << std::flush;
  // The watcher has seen the half-written file.
  const std::string seen_half = "\"size\":" + std::to_string(half.size());
  EXPECT_TRUE(Eventually([&] {
    return !sink->Find({"[DEBUG] access token file changed", seen_half}).empty();
  })) << sink->Text();
  // And looks at it again, unchanged, several times (it says nothing while it waits): a watcher
  // that took a file as soon as two looks agree would take the half now.
  std::this_thread::sleep_for(10 * every);
  EXPECT_FALSE(half_accepted);
  out << whole.substr(half.size()) << "\n" << std::flush;
  out.close();

  EXPECT_TRUE(Eventually([&] { return set.Match(whole).has_value(); })) << sink->Text();
  done = true;
  asker.join();
  EXPECT_FALSE(half_accepted);
  EXPECT_FALSE(set.Match(half));
  EXPECT_FALSE(set.Match("tok-before-the-write-0001"));
  EXPECT_EQ(sink->Find({"[INFO ] access tokens reloaded", "\"tokens\":1"}).size(), 1u)
      << sink->Text();
  EXPECT_THAT(sink->Text(), Not(HasSubstr("tok-")));
}

// A token file at the size limit: every one of its tokens is found with its identifier, and
// nothing else is. The set is a table of digests: this is as many lookups as there are tokens,
// where a comparison with every token would be their number squared.
TEST_F(TokenFile, EveryTokenOfAFileAtTheLimitIsFound) {
  std::vector<std::string> tokens;
  std::string text;
  for (int i = 0; text.size() + 32 < kTokenFileLimit; ++i) {
    char token[32];
    std::snprintf(token, sizeof token, "tok-%012d-limit", i);
    tokens.emplace_back(token);
    text += tokens.back() + "\n";
  }
  Write(text);
  ASSERT_LE(text.size(), kTokenFileLimit);
  auto made = AccessTokens::New("@" + Path(), nullptr);
  ASSERT_TRUE(made) << made.Reason();
  const AccessTokens& set = **made;
  std::size_t found = 0;
  for (const std::string& t : tokens)
    found += set.Match(t) == TokenID(t) ? 1 : 0;
  EXPECT_EQ(found, tokens.size());
  std::size_t wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    char token[32];
    std::snprintf(token, sizeof token, "tok-%012d-other", i);
    wrong += set.Match(token) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

using Clock = FailedAttempts::Clock;

// What a client's attempts give, on a clock of the test's: `limit` failures in a window, then
// refusals until it ends (only the first of them marked first), then a fresh window.
TEST(FailedAttempts, RefusesAClientPastItsLimitUntilItsWindowEnds) {
  const Clock::time_point t0{};
  FailedAttempts failed(3, 16, milliseconds(1000));
  const struct {
    const char* client;
    int at_ms;
    bool fail;                   // a failed attempt (after the check)
    std::optional<int> refused;  // the retry-after in ms when refused
    bool first;
  } steps[] = {
      {"a", 0, true, std::nullopt, false},
      {"a", 100, true, std::nullopt, false},
      {"b", 150, true, std::nullopt, false},
      {"a", 200, true, std::nullopt, false},
      {"a", 250, false, 750, true},
      {"a", 400, false, 600, false},
      {"b", 400, true, std::nullopt, false},  // another client is not held up
      {"a", 999, false, 1, false},
      {"a", 1000, false, std::nullopt, false},
      {"a", 1000, true, std::nullopt, false},  // a new window
      {"a", 1100, true, std::nullopt, false},
      {"a", 1200, true, std::nullopt, false},
      {"a", 1300, false, 700, true},  // the first refusal of the new window
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.client) + " at " + std::to_string(st.at_ms) + " ms");
    const Clock::time_point now = t0 + milliseconds(st.at_ms);
    auto refusal = failed.Refused(st.client, now);
    ASSERT_EQ(refusal.has_value(), st.refused.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->retry_after, milliseconds(*st.refused));
      EXPECT_EQ(refusal->first, st.first);
    } else if (st.fail) {
      failed.Failed(st.client, now);
    }
  }
  EXPECT_EQ(failed.Clients(), 2u);
}

// The table keeps at most its capacity: the client seen longest ago is forgotten first, and a
// client seen lately is kept.
TEST(FailedAttempts, KeepsAtMostItsCapacityForgettingTheLeastRecentClient) {
  const Clock::time_point t0{};
  FailedAttempts failed(1, 3, milliseconds(1000));
  for (const char* c : {"a", "b", "c"})
    failed.Failed(c, t0);
  EXPECT_TRUE(failed.Refused("a", t0));  // "a" is now the most recent, "b" the least
  failed.Failed("d", t0);
  EXPECT_EQ(failed.Clients(), 3u);
  EXPECT_TRUE(failed.Refused("a", t0));
  EXPECT_FALSE(failed.Refused("b", t0)) << "forgotten";
  EXPECT_TRUE(failed.Refused("c", t0));
  EXPECT_TRUE(failed.Refused("d", t0));
  for (int i = 0; i < 1000; ++i)
    failed.Failed("client-" + std::to_string(i), t0);
  EXPECT_EQ(failed.Clients(), 3u);
  EXPECT_TRUE(failed.Refused("client-999", t0));
}

}  // namespace
}  // namespace glimpsor::server
