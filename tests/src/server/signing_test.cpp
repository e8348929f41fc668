// Signed links without a server: the key setting (list and file, what is refused, never echoing a
// secret), the canonical form against a signature made by another implementation, the verdict on
// every way a link can be wrong, and a key file re-read that retires a key.
#include "src/server/signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/log_sink.hpp"
#include "tests/support/testing/temp_dir.hpp"

namespace glimpsor::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSecret = "0123456789abcdef0123456789abcdef";  // exactly the shortest
const std::string kOtherSecret = "fedcba9876543210fedcba9876543210-other";
constexpr std::int64_t kNow = 1'767'000'000;
constexpr std::chrono::seconds kMaxAge{7 * 24 * 3600};

std::string MessageOf(const errors::Err& e) {
  const errors::Error* err = errors::AsError(e);
  return err ? err->msg : "";
}

TEST(SigningKeys, TheSettingIsReadOrRefusedWithoutItsSecrets) {
  const struct {
    std::string setting;
    std::vector<std::string> ids;  // empty: refused
    std::string error;
  } cases[] = {
      {" web:" + kSecret + " , partner.2:" + kOtherSecret + ",", {"web", "partner.2"}, ""},
      {"a:" + kSecret + ":with-colon", {"a"}, ""},
      {"web:" + kSecret.substr(1),
       {},
       "GLIMPSOR_SIGNING_KEYS: item 1 of the list, the secret of key web, is shorter than 32 "
       "bytes"},
      {"web:" + kSecret + ",web:" + kOtherSecret,
       {},
       "GLIMPSOR_SIGNING_KEYS: item 2 of the list lists key web again"},
      {kSecret, {}, "GLIMPSOR_SIGNING_KEYS: item 1 of the list is not of the form id:secret"},
      {":" + kSecret,
       {},
       "GLIMPSOR_SIGNING_KEYS: item 1 of the list has an id that is not 1 to 64 characters of "
       "A-Z, a-z, 0-9, '.', '_', '-'"},
      {"we b:" + kSecret,
       {},
       "GLIMPSOR_SIGNING_KEYS: item 1 of the list has an id that is not 1 to 64 characters of "
       "A-Z, a-z, 0-9, '.', '_', '-'"},
      {"web:" + kSecret.substr(0, 10) + "\t" + kSecret,
       {},
       "GLIMPSOR_SIGNING_KEYS: item 1 of the list, the secret of key web, contains whitespace or "
       "a control character"},
      {" , ", {}, "GLIMPSOR_SIGNING_KEYS: the list holds no key"},
      {"@", {}, "GLIMPSOR_SIGNING_KEYS: no signing key file is named after \"@\""},
      {"@/nonexistent/glimpsor-keys",
       {},
       "GLIMPSOR_SIGNING_KEYS: unable to read signing key file /nonexistent/glimpsor-keys: No "
       "such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto keys = SigningKeys::New(c.setting, nullptr);
    if (c.ids.empty()) {
      ASSERT_FALSE(keys);
      EXPECT_EQ(MessageOf(keys.Failure()), c.error);
      EXPECT_THAT(keys.Reason(), Not(HasSubstr(kSecret.substr(1))));
      continue;
    }
    ASSERT_TRUE(keys) << keys.Reason();
    EXPECT_EQ((*keys)->First().id, c.ids.front());
    for (const std::string& id : c.ids)
      EXPECT_TRUE((*keys)->Find(id)) << id;
  }
  auto none = SigningKeys::New("  ", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  const auto lines = ParseSigningKeyLines("\r\nweb:" + kSecret + "\r\n\nshort:abc\n", "/k");
  ASSERT_FALSE(lines);
  EXPECT_EQ(MessageOf(lines.Failure()),
            "GLIMPSOR_SIGNING_KEYS: line 4 of signing key file /k, the secret of key short, is "
            "shorter than 32 bytes");
}

// The link below was signed by Python's hmac and urllib.parse.quote(safe=""), as the README's
// lines do: reserved and non-ASCII bytes, a blank, quotes, parentheses, "!" and "*".
TEST(SignLink, MatchesALinkSignedElsewhere) {
  const LinkParameters params = {{"url", "https://example.com/a?b=c d"},
                                 {"selector", "p[title=\"d\xc3\xa9j\xc3\xa0 (vu)!*'\"]"}};
  const std::string canonical =
      "/?expires=1767225600&key=web&selector=p%5Btitle%3D%22d%C3%A9j%C3%A0%20%28vu%29%21%2A%27%22%"
      "5D&url=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%20d";
  EXPECT_EQ(
      SignLink(params, {"web", kSecret}, 1767225600),
      canonical + "&signature=2c65a481755112de37cc79755ae2f6fc8a3d45462fad619284ba47149d8f1409");
  EXPECT_EQ(CanonicalEncode("AZaz09-._~ +%/\xff"), "AZaz09-._~%20%2B%25%2F%FF");
}

TEST(SigningKeys, TheVerdictOnEveryKindOfLink) {
  auto made = SigningKeys::New("web:" + kSecret + ",partner:" + kOtherSecret, nullptr);
  ASSERT_TRUE(made);
  const SigningKeys& keys = **made;
  const LinkParameters request = {{"url", "http://127.0.0.1:1/page"}, {"width", "400"}};
  const std::string valid = SignLink(request, {"web", kSecret}, kNow + 60);
  const std::string signature = valid.substr(valid.size() - 64);
  const std::string unsigned_part = valid.substr(0, valid.size() - 64);  // ends with "signature="
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string link = valid;
    link.replace(link.find(from), from.size(), to);
    return link;
  };
  std::string flipped = signature;
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  std::string upper = signature;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const struct {
    const char* what;
    std::string link;
    int status;  // 0: admitted
    std::string message;
    bool failed_attempt;
  } cases[] = {
      {"valid", valid, 0, "", false},
      {"valid, its parameters in another order",
       "/?width=400&key=web&url=http%3A%2F%2F127.0.0.1%3A1%2Fpage&expires=" +
           std::to_string(kNow + 60) + "&signature=" + signature,
       0, "", false},
      {"an option changed", replaced("width=400", "width=401"), 401, "signature does not match",
       true},
      {"an option added", replaced("&signature=", "&format=jpeg&signature="), 401,
       "signature does not match", true},
      {"an ignored parameter added", replaced("&signature=", "&utm=1&signature="), 401,
       "signature does not match", true},
      {"an option dropped", replaced("&width=400", ""), 401, "signature does not match", true},
      {"the page changed", replaced("page", "other"), 401, "signature does not match", true},
      {"a later expiry", replaced(std::to_string(kNow + 60), std::to_string(kNow + 61)), 401,
       "signature does not match", true},
      {"another key's id", replaced("key=web", "key=partner"), 401, "signature does not match",
       true},
      {"an unknown key", replaced("key=web", "key=gone"), 401, "signature does not match", true},
      {"a signature altered", unsigned_part + flipped, 401, "signature does not match", true},
      {"a repeated option, the first value changed", replaced("width=400", "width=999&width=400"),
       400, "invalid signed link: parameter width is repeated", false},
      {"a repeated signature", valid + "&signature=" + signature, 400,
       "invalid signed link: parameter signature is repeated", false},
      {"the signature in upper case", unsigned_part + upper, 400,
       "invalid signature: not 64 lower-case hexadecimal digits", false},
      {"the signature cut short", valid.substr(0, valid.size() - 1), 400,
       "invalid signature: not 64 lower-case hexadecimal digits", false},
      {"the signature one digit too long", valid + "0", 400,
       "invalid signature: not 64 lower-case hexadecimal digits", false},
      {"no key", replaced("key=web&", ""), 400,
       "invalid signed link: it needs expires, key and signature", false},
      {"an expiry that is no number", replaced(std::to_string(kNow + 60), "tomorrow"), 400,
       "invalid expires: tomorrow", false},
      {"a negative expiry", replaced(std::to_string(kNow + 60), "-5"), 400, "invalid expires: -5",
       false},
      {"an expiry beyond any clock", replaced(std::to_string(kNow + 60), std::string(30, '9')), 400,
       "invalid expires: " + std::string(24, '9'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.link.starts_with("/?")) << c.link;
    const Query q = ParseQuery(c.link.substr(2));
    ASSERT_TRUE(IsSignedLink(q));
    const LinkVerdict v = keys.Check(q, kNow, kMaxAge);
    EXPECT_EQ(v.failed_attempt, c.failed_attempt);
    if (c.status == 0) {
      EXPECT_EQ(v.refusal, nullptr) << MessageOf(v.refusal);
      EXPECT_EQ(v.key_id, "web");
      continue;
    }
    const errors::Error* e = errors::AsError(v.refusal);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code.status, c.status);
    EXPECT_EQ(e->msg, c.message);
    EXPECT_THAT(e->msg, Not(HasSubstr(signature.substr(0, 16))));
  }

  // The expiry against the clock: at the second it names, it has expired; the furthest ahead the
  // service takes is the max age.
  const struct {
    std::int64_t expires;
    std::string message;  // empty: admitted
  } times[] = {
      {kNow, "signature expired"},
      {kNow - 3600, "signature expired"},
      {kNow + 1, ""},
      {kNow + kMaxAge.count(), ""},
      {kNow + kMaxAge.count() + 1, "signature expires too far in the future"},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.expires - kNow);
    const std::string link = SignLink(request, {"partner", kOtherSecret}, t.expires);
    const LinkVerdict v = keys.Check(ParseQuery(link.substr(2)), kNow, kMaxAge);
    EXPECT_EQ(MessageOf(v.refusal), t.message);
    EXPECT_FALSE(v.failed_attempt);
    if (t.message.empty()) {
      EXPECT_EQ(v.key_id, "partner");
    }
  }
}

// A key taken out of the file stops signing links within a re-read; a file that turns bad keeps
// the keys in force.
TEST(SigningKeys, AKeyRemovedFromTheFileIsRetired) {
  testing::TempDir dir("glimpsor-signing");
  const std::string path = dir.Write("keys", "old:" + kSecret + "\nnew:" + kOtherSecret + "\n");
  auto sink = std::make_shared<testing::MemorySink>();
  auto log = std::make_shared<logger::Log>(logger::LvlDebug, sink);
  auto made = SigningKeys::New("@" + path, log, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(20));
  ASSERT_TRUE(made) << made.Reason();
  const SigningKeys& keys = **made;
  const LinkParameters request = {{"url", "http://127.0.0.1:1/"}};
  const std::string old_link = SignLink(request, {"old", kSecret}, kNow + 60);
  const std::string new_link = SignLink(request, {"new", kOtherSecret}, kNow + 60);
  auto admitted = [&](const std::string& link) {
    return keys.Check(ParseQuery(link.substr(2)), kNow, kMaxAge).refusal == nullptr;
  };
  EXPECT_TRUE(admitted(old_link));
  EXPECT_TRUE(admitted(new_link));

  // Replaced by a rename, as the README says to.
  const std::string next = dir.Write("keys.next", "new:" + kOtherSecret + "\n");
  std::filesystem::rename(next, path);
  ASSERT_TRUE(testing::Eventually([&] { return !admitted(old_link); }));
  EXPECT_TRUE(admitted(new_link));
  EXPECT_EQ(sink->Find({"[INFO ] signing keys reloaded", "\"keys\":1"}).size(), 1u) << sink->Text();

  const std::string bad = dir.Write("keys.bad", "new:short\n");
  std::filesystem::rename(bad, path);
  ASSERT_TRUE(testing::Eventually([&] {
    return !sink->Find({"[ERROR] unable to reload signing keys, keeping the previous ones"})
                .empty();
  }));
  EXPECT_TRUE(admitted(new_link));
  for (const std::string& secret : {kSecret, kOtherSecret})
    EXPECT_THAT(sink->Text(), Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace glimpsor::server
