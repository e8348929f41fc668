#include "lib/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/core/host.hpp"

using core::Dump;
using core::Json;
using core::OrderedJson;

TEST(Json, DictionariesAreSortedCompactAndHTMLEscaped) {
  Json j = {{"zeta", 1}, {"alpha", "<a href=\"x\">&</a>"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(
      Dump(j),
      R"({"alpha":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","mid":{"a":null,"b":true},"zeta":1})");
}

TEST(Json, RecordsKeepMemberOrder) {
  OrderedJson j;
  j["level"] = 4;
  j["time"] = "t";
  j["data"] = Json::object();
  EXPECT_EQ(Dump(j), R"({"level":4,"time":"t","data":{}})");
}

TEST(Json, InvalidUtf8IsReplacedAndLineSeparatorsEscaped) {
  Json j = std::string(
      "a\xff"
      "b\u2028");
  EXPECT_EQ(Dump(j),
            "\"a\xef\xbf\xbd"
            "b\\u2028\"");
}

// Dump writes the text itself for the usual values; it must be the library's text, HTML-escaped,
// for every value, the strings it hands back to the library included.
TEST(Json, DumpWritesWhatTheLibraryWrites) {
  auto library = [](const auto& v) {
    using J = std::decay_t<decltype(v)>;
    return core::EscapeHTML(v.dump(-1, ' ', false, J::error_handler_t::replace));
  };
  const std::string texts[] = {
      "",
      "plain text /path?q=1",
      "quote \" and backslash \\",
      "controls \n\r\t\b\f\x01\x1f and delete \x7f",
      "<script>&amp;</script>",
      "a \" b",
      "a \\ b",
      "a\tb",
      "unit separator \x1f",
      "delete \x7f",
      "a & b",
      "a > b",
      "a < b",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "line \xe2\x80\xa8 paragraph \xe2\x80\xa9 arrow \xe2\x86\x92",
      "paragraph \xe2\x80\xa9",
      // One fault per text: the first one found decides.
      "invalid \xff\xfe",
      "cut \xe6\x97 short",
      "lone \x80",
      "overlong \xc0\xaf",
      "overlong \xc1\xbf",
      "past the last first byte \xf5\x80\x80\x80",
      "12.5\xc2\xb5s",
      "every first byte of a sequence: \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xe1\x80\x80 \xec\xbf\xbf"
      " \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf1\x80\x80\x80 \xf3\xbf\xbf\xbf"
      " \xf4\x8f\xbf\xbf",
      "overlong \xe0\x80\xaf",
      "overlong \xf0\x80\x80\xaf",
      "surrogate \xed\xa0\x80",
      "past U+10FFFF \xf4\x90\x80\x80",
      "five bytes \xf8\x88\x80\x80\x80",
      "bad tail \xc3\x28",
      "bad third \xe6\x97\x28",
      "bad fourth \xf0\x9f\x98\x28",
      "cut at the end \xf0\x9f\x98",
      "\xc3",
  };
  for (const std::string& t : texts) {
    Json doc = {{t, t}, {"list", {t, 1, -2, 3.25, 1e300, true, nullptr}}, {"n", {{"k", t}}}};
    doc["u"] = std::uint64_t{18446744073709551615u};
    doc["i"] = std::int64_t{-9223372036854775807 - 1};
    doc["empty"] = {{"o", Json::object()}, {"a", Json::array()}};
    EXPECT_EQ(Dump(doc), library(doc)) << t;
    EXPECT_EQ(Dump(Json(t)), library(Json(t))) << t;
    OrderedJson rec;
    rec["z"] = t;
    rec[t] = 0.1;
    rec["a"] = OrderedJson::array({t, false});
    EXPECT_EQ(Dump(rec), library(rec)) << t;
    std::string appended = "prefix ";
    core::AppendJson(appended, doc);
    EXPECT_EQ(appended, "prefix " + library(doc)) << t;
    std::string quoted;
    core::AppendJsonString(quoted, t);
    EXPECT_EQ(quoted, library(Json(t))) << t;
  }
  const Json others[] = {Json(), Json(0), Json(-0.0), Json(1.5e-7), Json::binary({1, 2, 3})};
  for (const Json& v : others)
    EXPECT_EQ(Dump(v), library(v)) << v.type_name();
}

TEST(Json, NonFiniteNumbersAreNotEncodable) {
  EXPECT_TRUE(core::Encodable(Json{{"a", 1.5}, {"b", {1, 2}}}));
  EXPECT_FALSE(core::Encodable(Json{{"a", {{"b", std::nan("")}}}}));
  EXPECT_FALSE(core::Encodable(Json::array({INFINITY})));
}

TEST(Host, NameIsReadable) {
  EXPECT_FALSE(core::HostName().empty());
}
