// The API document: valid OpenAPI 3.1 by a real validator (an npm package, installed by
// scripts/setup), every route in it, and its description of the image endpoint's parameters and
// JSON body agreeing with what the parser takes at the edges of every documented range.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "lib/core/json.hpp"
#include "lib/core/text.hpp"
#include "src/server/openapi.hpp"
#include "src/server/options.hpp"
#include "src/server/routes.hpp"

namespace glimpsor::server {
namespace {

using Json = nlohmann::json;

// Parses the document built from default settings. Json::parse throws on malformed text, so a
// broken document fails the calling test before any of its checks run.
Json Document() {
  return Json::parse(ApiDocument(config::Settings{}));
}

// Runs the query parser on one parameter beside a fixed target, so the answer turns on that
// parameter alone. The parser ignores names it does not know, so a true answer for a misspelled
// name proves nothing; it is the refusals that show a name is read.
bool Accepts(const std::string& name, const std::string& value) {
  return static_cast<bool>(
      ParseCaptureRequest({{"url", {"http://127.0.0.1:8/"}}, {name, {value}}}));
}

// Writes a schema bound as a query would carry it. dump() gives a double's digits so that they
// read back as the same value, whereas the six decimals of std::to_string could round a bound to
// just outside its range.
std::string Text(const Json& number) {
  return number.is_number_integer() ? std::to_string(number.get<std::int64_t>()) : number.dump();
}

// JSON capture requests that the body's schema and the parser both take, and both refuse.
const Json kValidBodies = Json::array({
    Json{{"url", "http://127.0.0.1:8/"}},
    Json{{"url", "http://127.0.0.1:8/"},
         {"width", 640},
         {"full_page", true},
         {"format", "jpeg"},
         {"device", "pixel-9"}},
    Json{{"html", "<p>hello</p>"}, {"base_url", "http://127.0.0.1:8/"}},
    Json{{"html", "<p>hello</p>"}},
    Json{{"url", "http://127.0.0.1:8/"},
         {"headers", {{"X-Api-Key", "k"}}},
         {"cookies", Json::array({Json{{"name", "sid"},
                                       {"value", "v"},
                                       {"http_only", true},
                                       {"same_site", "Lax"},
                                       {"expires", 1893456000}}})},
         {"authenticate", {{"username", "u"}, {"password", "p"}}},
         {"user_agent", "Bot/1"},
         {"locale", "de-DE"},
         {"timezone", "Asia/Tokyo"},
         {"mobile", true},
         {"touch", false}},
});
// Each body breaks one rule, such as two targets at once, a base address without a document, or a
// login without a password. The misspelled "wdith" is refused here, although a query may carry
// unknown names.
const Json kInvalidBodies = Json::array({
    Json::object(),
    Json{{"url", "http://127.0.0.1:8/"}, {"html", "<p>x</p>"}},
    Json{{"url", "http://127.0.0.1:8/"}, {"base_url", "http://127.0.0.1:8/"}},
    Json{{"url", "http://127.0.0.1:8/"}, {"wdith", 640}},
    Json{{"url", "http://127.0.0.1:8/"}, {"width", 99}},
    Json{{"url", "http://127.0.0.1:8/"}, {"headers", Json::array({"X-A"})}},
    Json{{"url", "http://127.0.0.1:8/"}, {"cookies", Json::array({Json{{"value", "v"}}})}},
    Json{{"url", "http://127.0.0.1:8/"},
         {"cookies", Json::array({Json{{"name", "a"}, {"value", "b"}, {"same_site", "Often"}}})}},
    Json{{"url", "http://127.0.0.1:8/"}, {"authenticate", {{"username", "u"}}}},
    Json{{"url", "http://127.0.0.1:8/"}, {"device", "no-such-phone"}},
    Json{{"url", "http://127.0.0.1:8/"}, {"mobile", "maybe"}},
});

TEST(ApiDocument, IsValidOpenApi) {
  const auto dir = std::filesystem::path(OPENAPI_CHECK_DIR);
  // Asserted first, so a missing install ends the test with this advice and not with a module
  // error from node.
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules"))
      << "the validator is not installed: run scripts/setup (npm ci in " << dir << ")";
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const auto file = std::filesystem::temp_directory_path() /
                    ("glimpsor-openapi-" + std::to_string(::getpid()) + ".json");
  const auto bodies = std::filesystem::temp_directory_path() /
                      ("glimpsor-bodies-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before node opens it.
  std::ofstream(file) << ApiDocument(config::Settings{});
  std::ofstream(bodies) << Json{{"valid", kValidBodies}, {"invalid", kInvalidBodies}}.dump();
  // popen hands back standard output only, so 2>&1 is what brings the script's error text into the
  // failure messages below. The quotes keep a path with spaces in one argument.
  const std::string cmd = "node '" + (dir / "validate.mjs").string() + "' '" + file.string() +
                          "' '" + bodies.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  // A line longer than 511 characters arrives in pieces, which are joined in order. Reading goes
  // on to the end of the output, so the script is not cut off while it still writes.
  while (std::fgets(buf, sizeof buf, p))
    out += buf;
  // pclose waits for the script to end, so the files it reads may be removed only after this. The
  // status is zero only when the script exits with zero.
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  std::filesystem::remove(bodies);
  EXPECT_EQ(status, 0) << out;
  // A zero status alone would not show that anything was checked, so the script's own words are
  // required too. With 5 valid and 11 invalid bodies the second text is "capture requests: 16
  // judged as expected".
  EXPECT_NE(out.find("valid OpenAPI 3.1.0 document"), std::string::npos) << out;
  EXPECT_NE(
      out.find("capture requests: " + std::to_string(kValidBodies.size() + kInvalidBodies.size()) +
               " judged as expected"),
      std::string::npos)
      << out;
  // The parser judges them as the schema does.
  for (const Json& body : kValidBodies) {
    auto r = ParseCaptureRequest(body, config::Settings{});
    EXPECT_TRUE(r) << body.dump() << ": " << r.Reason();
  }
  for (const Json& body : kInvalidBodies)
    EXPECT_FALSE(ParseCaptureRequest(body, config::Settings{})) << body.dump();
}

TEST(ApiDocument, DescribesEveryRoute) {
  const Json doc = Document();
  for (const Route& route : Routes()) {
    for (std::string_view path : route.paths) {
      // OpenAPI names the operations of a path in lower case, so a route's "GET" is looked up as
      // "get".
      const Json& op = doc["paths"][std::string(path)][core::Lower(route.method)];
      EXPECT_TRUE(op["responses"].contains("200")) << route.method << " " << path;
      EXPECT_TRUE(op.contains("summary")) << route.method << " " << path;
    }
  }
  const Json& post = doc["paths"]["/"]["post"];
  EXPECT_EQ(post["requestBody"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/CaptureRequest");
  EXPECT_TRUE(post["responses"].contains("413"));
  // Every member the body takes is in its schema, with its description.
  const Json& members = doc["components"]["schemas"]["CaptureRequest"]["properties"];
  // The in_query flag is not looked at here, because a body also takes the rows that a query does
  // not. A member without a description reads as "" and so fails against a row that has one.
  for (const auto* table : {&TargetMembers(), &CaptureParameters()}) {
    for (const Parameter& p : *table) {
      EXPECT_EQ(members[std::string(p.name)].value("description", ""), p.description) << p.name;
    }
  }
  const Json& image = doc["paths"]["/"]["get"]["responses"];
  for (const char* type : {"image/png", "image/jpeg", "image/webp"})
    EXPECT_TRUE(image["200"]["content"].contains(type)) << type;
  EXPECT_EQ(image["400"]["content"]["application/json"]["schema"]["$ref"],
            "#/components/schemas/Error");
  EXPECT_TRUE(doc["components"]["schemas"]["Error"]["properties"].contains("code"));
}

// What the document says of each parameter holds for the parser: the ends of every range are
// taken and the values just past them refused, every listed word is taken and no other.
TEST(ApiDocument, ParametersAgreeWithTheParser) {
  const Json doc = Document();
  std::set<std::string> documented;
  for (const Json& p : doc["paths"]["/"]["get"]["parameters"]) {
    const std::string name = p["name"];
    // Recorded before the skip below, so that url still counts in the comparison at the end.
    documented.insert(name);
    // Accepts already supplies a url of its own, so this one cannot be tried through it.
    if (name == "url") continue;
    const Json& s = p["schema"];
    SCOPED_TRACE(name);
    // The order of the branches matters: word lists, patterns and examples are looked for before
    // the last branch, which treats what is left as free text with a maxLength.
    if (s.contains("enum")) {
      for (const Json& word : s["enum"])
        EXPECT_TRUE(Accepts(name, word)) << word;
      EXPECT_FALSE(Accepts(name, "none-of-them"));
    } else if (s["type"] == "integer") {
      const std::int64_t lo = s["minimum"], hi = s["maximum"];
      EXPECT_TRUE(Accepts(name, std::to_string(lo)));
      EXPECT_TRUE(Accepts(name, std::to_string(hi)));
      EXPECT_FALSE(Accepts(name, std::to_string(lo - 1)));
      EXPECT_FALSE(Accepts(name, std::to_string(hi + 1)));
    } else if (s["type"] == "number") {
      const double lo = s["minimum"], hi = s["maximum"];
      EXPECT_TRUE(Accepts(name, Text(s["minimum"])));
      EXPECT_TRUE(Accepts(name, Text(s["maximum"])));
      // The middle value is written with six decimals: bounds of 1 and 3 give "2.000000", and the
      // values just outside are "0.990000" and "3.010000".
      EXPECT_TRUE(Accepts(name, std::to_string((lo + hi) / 2)));
      EXPECT_FALSE(Accepts(name, std::to_string(lo - 0.01)));
      EXPECT_FALSE(Accepts(name, std::to_string(hi + 0.01)));
    } else if (s["type"] == "boolean") {
      for (const char* word : {"true", "false", "1", "0"})
        EXPECT_TRUE(Accepts(name, word)) << word;
      EXPECT_FALSE(Accepts(name, "yes"));
    } else if (s.contains("pattern")) {
      // Every value taken matches the pattern, and some are taken.
      const std::regex pattern(s["pattern"].get<std::string>());
      int taken = 0;
      // Lengths and page ranges share this list, so a parameter takes only some of it. The check
      // runs one way: a pattern cannot compare two numbers, so "5-1" may match and still be
      // refused.
      for (const char* v : {"0", "1in", "210mm", "21cm", "595pt", "794px", "8.5in", "1-5, 8, 11-13",
                            "3-", "5-1", "1", "a", "-1in", "1e2mm", "1 in", ""}) {
        if (!Accepts(name, v)) continue;
        ++taken;
        EXPECT_TRUE(std::regex_match(std::string(v), pattern)) << v;
      }
      // Without this, a parameter that refused the whole list would pass with no pattern tried.
      EXPECT_GT(taken, 0);
    } else if (s.contains("examples")) {
      // A text with a form of its own (a language tag, a time zone name).
      for (const Json& example : s["examples"])
        EXPECT_TRUE(Accepts(name, example)) << example;
      // One character more than maxLength allows.
      EXPECT_FALSE(Accepts(name, std::string(s["maxLength"].get<std::size_t>() + 1, 'a')));
      EXPECT_FALSE(Accepts(name, "not one/../of them"));
    } else {
      // Stops at a schema of a kind that no branch above handles, before maxLength is read from
      // it.
      ASSERT_EQ(s["type"], "string");
      const std::size_t max = s["maxLength"];
      EXPECT_TRUE(Accepts(name, std::string(max, 'a')));
      EXPECT_FALSE(Accepts(name, std::string(max + 1, 'a')));
      // The empty text must be taken exactly when the schema sets no minLength or sets it to 0.
      EXPECT_EQ(Accepts(name, ""), s.value("minLength", 0) == 0);
    }
  }
  // The sets must be equal, so a parameter that is documented but not parsed fails as surely as
  // one parsed but not documented. Rows kept out of the query must not be listed for GET either.
  std::set<std::string> parsed{"url"};
  for (const Parameter& p : CaptureParameters()) {
    if (p.in_query) parsed.insert(std::string(p.name));
  }
  EXPECT_EQ(documented, parsed);
}

}  // namespace
}  // namespace glimpsor::server
