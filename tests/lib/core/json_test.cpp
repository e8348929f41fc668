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

TEST(Json, NonFiniteNumbersAreNotEncodable) {
  EXPECT_TRUE(core::Encodable(Json{{"a", 1.5}, {"b", {1, 2}}}));
  EXPECT_FALSE(core::Encodable(Json{{"a", {{"b", std::nan("")}}}}));
  EXPECT_FALSE(core::Encodable(Json::array({INFINITY})));
}

TEST(Host, NameIsReadable) {
  EXPECT_FALSE(core::HostName().empty());
}
