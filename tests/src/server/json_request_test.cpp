// The JSON capture request through the real server on loopback: every kind of bad body is refused
// with 400 (or 413 past the route's limit) and a message that names the member, before anything
// is queued; no secret of a body reaches an answer or the log, which shows the members' names and
// sizes only; GET /devices serves the device table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/json.hpp"
#include "src/server/devices.hpp"
#include "tests/src/server/served.hpp"

namespace glimpsor::server {
namespace {

using core::Json;

// Only an address to put in a body: both tests run with no workers, so a request that names it
// passes the parser and then runs into the time limit without the page being loaded.
constexpr const char* kPage = "http://127.0.0.1:9/never";

// The defaults make a capture request. The content type and path are parameters so that a test can
// also show what the same POST gets as another type or on another route.
testing::HttpResponse Post(const Served& s, const std::string& body,
                           const std::string& type = "application/json",
                           const std::string& path = "/") {
  // The client waits 30 seconds, far longer than the 300 ms server limit the tests set, so a
  // capture that times out arrives as the server's own 500 answer and not as a failed send.
  return testing::Send(testing::HttpRequest{
      "POST", s.Base() + path, {"Content-Type: " + type}, body, std::chrono::seconds(30)});
}

// `members` with the page's address.
// Waits until the service answers.
void Listening(const Served& s) {
  // The request is repeated until /health gives 200, for up to 30 seconds. A failed ASSERT returns
  // from this helper only: the failure is recorded, but the calling test goes on.
  ASSERT_TRUE(testing::Eventually([&] { return testing::Get(s.Base() + "/health").status == 200; },
                                  std::chrono::seconds(30)));
}

std::string WithUrl(const std::string& members) {
  return R"({"url":")" + std::string(kPage) + "\"" + (members.empty() ? "" : ",") + members + "}";
}

// One body and the answer it must get. `what` labels failures through SCOPED_TRACE, and `code` is
// compared with code.name in the error document.
struct Case {
  const char* what;
  std::string body;
  long status;
  std::string code;
  std::string message;  // the whole message, or its start when it ends with "…"
};

// Sends every case to one server, checks each answer as it comes, and keeps the answer bodies so
// that they and the whole log can be searched for secrets at the end.
TEST(JsonRequest, RefusesBadBodiesNamingTheMemberAndNoSecret) {
  config::Settings settings;
  // No worker: a valid request passes the parser and then waits until its time limit.
  settings.workers = 0;
  // Short, because the one valid body in the table waits this long before it fails with
  // ContextTimeout.
  settings.server_timeout = std::chrono::milliseconds(300);
  // 102400 bytes, the figure the 413 message must quote. It lies above the 65536 that other routes
  // allow, so the two limits can be told apart.
  settings.max_request_body = 100 * 1024;
  Served s(settings);
  Listening(s);
  // Set before the first case is posted: the "request received" entries looked for below are
  // logged at debug level.
  s.Svc().Log()->SetLevel(logger::LvlDebug);
  std::string many_headers;
  // One header over the limit of 32. The names run from X-H0 to X-H32 and are all different, since
  // a repeated name would be refused as a duplicate member instead.
  for (int i = 0; i < 33; ++i) {
    if (i) many_headers += ',';
    many_headers.append("\"X-H").append(std::to_string(i)).append("\":\"sekret\"");
  }
  // 81920 bytes: once, it fits the capture route's 102400 but not the 65536 of other routes;
  // twice, it is 163840 and over both.
  const std::string big_html(80 * 1024, 'h');
  // Text that must stay secret contains "sekret", the word searched for at the end; a new case
  // with a secret needs it too, or a leak goes unnoticed. The number after it tells which case
  // leaked. Refusals of width, device or timezone repeat the value, while those of headers,
  // cookies and authenticate name only the header, cookie or member.
  const Case cases[] = {
      {"not JSON", R"({"url":"http://127.0.0.1:9/","headers":{"X-Key":"sekret-1)", 400,
       "InvalidParameter", "invalid JSON body: syntax error at byte …"},
      {"not an object", R"(["http://127.0.0.1:9/"])", 400, "InvalidParameter",
       "invalid JSON body: not an object"},
      {"a number no double holds", WithUrl(R"("width":1e999)"), 400, "InvalidParameter",
       "invalid JSON body: a number out of range"},
      {"nested too deep", WithUrl("\"cookies\":" + std::string(40, '[') + std::string(40, ']')),
       400, "InvalidParameter", "invalid JSON body: nested deeper than 32 levels"},
      {"duplicate member", WithUrl(R"("width":640,"width":800)"), 400, "InvalidParameter",
       "duplicate member: width"},
      {"duplicate header", WithUrl(R"("headers":{"X-A":"sekret-2","X-A":"sekret-3"})"), 400,
       "InvalidParameter", "duplicate member: headers.X-A"},
      {"unknown member", WithUrl(R"("wdith":640)"), 400, "InvalidParameter",
       "unknown member: wdith"},
      {"out of range, as the query says it", WithUrl(R"("width":99)"), 400, "InvalidParameter",
       "invalid width: 99"},
      {"wrong type", WithUrl(R"("width":[640])"), 400, "InvalidParameter", "invalid width: [640]"},
      {"neither url nor html", R"({"width":640})", 400, "InvalidParameter",
       "missing member: url or html"},
      {"url and html", WithUrl(R"("html":"<p>sekret-4</p>")"), 400, "InvalidParameter",
       "url and html exclude each other"},
      {"not a web address", R"({"url":"file:///etc/passwd"})", 400, "InvalidParameter",
       "invalid target url: file:///etc/passwd"},
      {"base_url with url", WithUrl(R"("base_url":"http://127.0.0.1:9/")"), 400, "InvalidParameter",
       "invalid base_url: only with html"},
      {"base_url not a web address", R"({"html":"<p>sekret-5</p>","base_url":"javascript:x"})", 400,
       "InvalidParameter", "invalid base_url: javascript:x"},
      {"headers for a document without an origin",
       R"({"html":"<p>sekret-14</p>","headers":{"X-A":"sekret-15"}})", 400, "InvalidParameter",
       "invalid headers: a document without base_url has no origin"},
      {"a cookie for a document without a host",
       R"({"html":"<p>x</p>","cookies":[{"name":"sid","value":"sekret-16"}]})", 400,
       "InvalidParameter",
       "invalid cookies: cookie 1 (sid) needs a domain: a document without base_url has no host"},
      {"html not text", R"({"html":12345})", 400, "InvalidParameter",
       "invalid html: must be a string, the document's text"},
      {"header with a line break", WithUrl(R"("headers":{"X-A":"sekret-6\r\nHost: x"})"), 400,
       "InvalidParameter",
       "invalid headers: the value of header X-A holds a line break or control character"},
      {"header name not a token", WithUrl(R"("headers":{"X A":"sekret-7"})"), 400,
       "InvalidParameter", "invalid headers: header name X A is not a token"},
      {"header name with a line break", WithUrl(R"("headers":{"X\nA":"sekret-7"})"), 400,
       "InvalidParameter", "invalid headers: header name X\nA is not a token"},
      {"forbidden header", WithUrl(R"("headers":{"transfer-encoding":"sekret-8"})"), 400,
       "InvalidParameter", "invalid headers: header transfer-encoding is set by the browser"},
      {"too many headers", WithUrl("\"headers\":{" + many_headers + "}"), 400, "InvalidParameter",
       "invalid headers: at most 32 headers, 33 given"},
      {"header value too long", WithUrl(R"("headers":{"X-A":")" + std::string(4097, 'v') + "\"}"),
       400, "InvalidParameter", "invalid headers: the value of header X-A is over 4096 bytes"},
      {"cookie without a name", WithUrl(R"("cookies":[{"value":"sekret-9"}])"), 400,
       "InvalidParameter", "invalid cookies: cookie 1 has no name"},
      {"cookie with a bad member",
       WithUrl(R"("cookies":[{"name":"a","value":"sekret-10"},{"name":"sid","value":"sekret-11",
           "same_site":"Often"}])"),
       400, "InvalidParameter",
       "invalid cookies: cookie 2 (sid): same_site must be Strict, Lax or None"},
      {"login without a password", WithUrl(R"("authenticate":{"username":"sekret-12"})"), 400,
       "InvalidParameter", "invalid authenticate: password must be a string"},
      {"unknown device", WithUrl(R"("device":"nokia-3310")"), 400, "InvalidParameter",
       "invalid device: nokia-3310"},
      {"invalid locale", WithUrl(R"("locale":"en_US")"), 400, "InvalidParameter",
       "invalid locale: en_US"},
      {"invalid time zone", WithUrl(R"("timezone":"Mars/Olympus")"), 400, "InvalidParameter",
       "invalid timezone: Mars/Olympus"},
      {"a path for a time zone", WithUrl(R"("timezone":"../../../etc/passwd")"), 400,
       "InvalidParameter", "invalid timezone: ../../../etc/passwd"},
      {"a long body is read whole", R"({"html":")" + big_html + R"(","width":1})", 400,
       "InvalidParameter", "invalid width: 1"},
      {"over the route's limit", R"({"html":")" + big_html + big_html + "\"}", 413,
       "PayloadTooLarge", "request body too large: the limit is 102400 bytes"},
      {"a valid body waits for a capture", WithUrl(R"("headers":{"X-A":"sekret-13"})"), 500,
       "ContextTimeout", "context timeout exceeded"},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpResponse r = Post(s, c.body);
    answers.push_back(r.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which the
    // is_object check then reports along with the text.
    const Json doc = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.body;
    EXPECT_EQ(doc["code"]["name"], c.code);
    const std::string message = doc.value("message", "");
    if (c.message.ends_with("…")) {
      // "…" is three bytes in UTF-8, hence the 3. The syntax error case is compared up to "at byte
      // ", which leaves the position open.
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Another content type is not read as a capture request; other routes keep their 64 KiB.
  testing::HttpResponse form = Post(s, WithUrl(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 400);
  EXPECT_NE(form.body.find("unsupported content type: application/x-www-form-urlencoded"),
            std::string::npos)
      << form.body;
  // The same 81920 bytes that the capture route reads whole are refused here.
  testing::HttpResponse other = Post(s, big_html, "text/plain", "/health");
  EXPECT_EQ(other.status, 413) << other.body;
  EXPECT_NE(other.body.find("the limit is 65536 bytes"), std::string::npos) << other.body;

  // The log holds the members' names and sizes, never a secret.
  EXPECT_FALSE(s.Log().Find({"[DEBUG] request received", "\"headers\":\"19 bytes\""}).empty())
      << s.Log().Text();
  EXPECT_FALSE(s.Log().Find({"[DEBUG] request received", "\"body\":\"23 bytes\""}).empty())
      << "a body that is not an object is logged by its size";
  for (const std::string& text : answers)
    EXPECT_EQ(text.find("sekret"), std::string::npos) << text;
  EXPECT_EQ(s.Log().Text().find("sekret"), std::string::npos) << s.Log().Text();
}

// GET /devices serves the table, and each device is one a request may name.
TEST(JsonRequest, ServesTheDevices) {
  config::Settings settings;
  settings.workers = 0;
  // Each device posted below waits this long, so the test's running time grows with the table.
  settings.server_timeout = std::chrono::milliseconds(300);
  Served s(settings);
  Listening(s);
  testing::HttpResponse r = testing::Get(s.Base() + "/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json doc = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << r.body;
  // Must stop the test on a mismatch, because the loop uses the answer's length to index the
  // table.
  ASSERT_EQ(doc.size(), Devices().size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Device& d = Devices()[i];
    EXPECT_EQ(doc[i]["name"], d.name);
    EXPECT_EQ(doc[i]["width"], d.width);
    EXPECT_EQ(doc[i]["scale"], d.scale);
    EXPECT_EQ(doc[i]["user_agent"], d.user_agent);
  }
  // The counterpart to the loop below: an unknown name gets 400 at once, so a 500 there shows that
  // the name was accepted.
  testing::HttpResponse refused = Post(s, WithUrl(R"("device":"nokia-3310")"));
  EXPECT_EQ(refused.status, 400);
  for (const Device& d : Devices()) {
    // The name goes into the JSON text unescaped, so this works for names without quotes or
    // backslashes.
    testing::HttpResponse named = Post(s, WithUrl("\"device\":\"" + std::string(d.name) + "\""));
    EXPECT_EQ(named.status, 500) << d.name << ": past the parser, to the pool: " << named.body;
  }
}

}  // namespace
}  // namespace glimpsor::server
