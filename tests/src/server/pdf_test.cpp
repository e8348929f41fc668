// PDFs through the served service with a real Chromium pool and pages served on loopback: the
// query's printing options, the print media by default, the content type, the cache and the
// sharing of captures in flight, and the refusals the request is answered 400 for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/pages/pdf_reader.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

using support::pages::PageServer;
using support::pages::PdfReader;
using testing::HttpResponse;

// Two pages; one line only on screen.
const char* const kReport =
    "<html><head><title>Report</title><style>@media print{.screen{display:none}}"
    "section{break-after:page}section:last-child{break-after:auto}</style></head><body>"
    "<p class='screen'>ON SCREEN</p><section><h1>One</h1></section><section><h1>Two</h1>"
    "</section></body></html>";

// Parsing runs with exceptions off, so a body that is not JSON becomes a discarded value, which is
// no object, and comes back raw. A caller's search then runs over the raw text instead of the test
// ending in a throw.
std::string MessageOf(const HttpResponse& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.is_object() ? doc.value("message", std::string()) : r.body;
}

// GoogleTest builds a new fixture for each test, so every test has its own page server and its hit
// counts start from zero.
class ServedPdf : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.SetHtml("/report", kReport);
    support::pages::Page slow;
    slow.body = kReport;
    // The delay keeps the first capture in flight long enough for a second request to join it.
    slow.delay = std::chrono::milliseconds(1500);
    pages_.Set("/slow", slow);
  }
  static config::Settings Settings() {
    config::Settings s;
    s.capture_mode = config::CaptureMode::Context;
    s.workers = 1;
    s.chromium_width = 800;
    s.chromium_height = 600;
    // The repeated requests must arrive within this limit to be answered from the cache.
    s.cache_ttl = std::chrono::seconds(60);
    return s;
  }
  PageServer pages_;
};

TEST_F(ServedPdf, QueryOptionsCacheAndSharing) {
  Served svc(Settings());
  ASSERT_TRUE(svc.Ready());
  struct Case {
    const char* query;
    double width, height;  // points
    bool on_screen;
  };
  // Sizes are in points, 72 to the inch. Letter is 8.5 by 11 inches, 612 by 792, and landscape
  // swaps the two; 100mm is 100 / 25.4 * 72 = 283.46, within the tolerance of 1 point around
  // 283.44.
  const Case cases[] = {
      {"/report&format=pdf", 595.92, 841.92, false},
      {"/report&format=pdf&paper=letter&landscape=1&margin=0", 792, 612, false},
      {"/report&format=pdf&paper_width=100mm&paper_height=4in&media=screen", 283.44, 288, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Image appends this unescaped after "?url=", so the service's query is split at the first
    // "&": the page address ends at /report and the rest are the service's own options.
    const HttpResponse r = svc.Image(pages_.Url(c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
    PdfReader pdf(r.body);
    EXPECT_EQ(pdf.Check(), "");
    EXPECT_NEAR(pdf.Width(), c.width, 1);
    EXPECT_NEAR(pdf.Height(), c.height, 1);
    // Compared with a bool so that both directions are checked: the line must be missing under
    // print media and present with media=screen.
    EXPECT_EQ(pdf.Text(1).find("ON SCREEN") != std::string::npos, c.on_screen) << pdf.Text(1);
    // The same document again comes from the cache, under its tag.
    const HttpResponse again = svc.Image(pages_.Url(c.query));
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(again.HasHeader("Age"));
    EXPECT_EQ(again.Header("ETag"), r.Header("ETag"));
    EXPECT_EQ(again.body, r.body);
  }
  // Each of the three cases asked twice: the first request missed and the second hit.
  EXPECT_EQ(svc.Counter("cache_hits"), 3);
  EXPECT_EQ(svc.Counter("cache_misses"), 3);

  // Two requests for the same document while it is printed share the one capture.
  const std::string slow = pages_.Url("/slow&format=pdf&page_ranges=2");
  // A future from std::async waits for its task when destroyed, so the service and the address
  // captured by reference outlive the task even if an assertion returns early.
  auto first = std::async(std::launch::async, [&] { return svc.Image(slow); });
  ASSERT_TRUE(
      testing::Eventually([&] { return pages_.Hits("/slow") == 1; }, std::chrono::seconds(60)));
  auto second = std::async(std::launch::async, [&] { return svc.Image(slow); });
  const HttpResponse a = first.get(), b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(PdfReader(a.body).Pages(), 1);
  // The second request either joined the capture (1 shared + 3 earlier hits) or came just after it
  // ended and hit the cache (0 + 4). Both sum to 4, so the check does not depend on timing.
  EXPECT_EQ(svc.Counter("captures_shared") + svc.Counter("cache_hits"), 4);
  EXPECT_EQ(pages_.Hits("/slow"), 1u);
}

TEST_F(ServedPdf, RefusalsAreTheRequestsFault) {
  Served svc(Settings());
  ASSERT_TRUE(svc.Ready());
  struct Case {
    const char* query;
    const char* message;  // contained in the answer's
  };
  // A bare 5 is refused for want of a unit, though margin=0 passes in the test above. A5 is 148mm
  // wide, 5.83in, so half is about 2.91in and a 3in margin is too much.
  const Case cases[] = {
      {"/report&format=pdf&selector=h1", "invalid selector: not for pdf"},
      {"/report&format=pdf&margin=5", "invalid margin: 5"},
      {"/report&format=pdf&paper=a5&margin_left=3in",
       "invalid margin_left: 3.00in is more than half the paper's width of 5.83in"},
      {"/report&format=pdf&page_ranges=5-1", "invalid page_ranges: 5-1"},
      // Known only once printed: the document has two pages.
      {"/report&format=pdf&page_ranges=3-4",
       "unable to capture rendered image: the printer refused page_ranges 3-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse r = svc.Image(pages_.Url(c.query));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(MessageOf(r).find(c.message), std::string::npos) << r.body;
  }
}

// A JSON body takes the printing options too, the templates among them, and is held to the same
// checks as the query.
TEST_F(ServedPdf, JsonBodyWithTemplatesAndItsRefusals) {
  Served svc(Settings());
  ASSERT_TRUE(svc.Ready());
  // Served::Image only sends GET requests, so the body is posted to the service's root directly.
  auto post = [&](const nlohmann::json& body) {
    testing::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(svc.Port()) + "/";
    req.headers = {"Content-Type: application/json"};
    req.body = body.dump();
    return testing::Send(req);
  };
  const HttpResponse r = post({{"url", pages_.Url("/report")},
                               {"format", "pdf"},
                               {"margin", "2cm"},
                               {"footer_template",
                                "<div style='font-size:10px;width:100%;text-align:center'>Page "
                                "<span class='pageNumber'></span> of <span "
                                "class='totalPages'></span></div>"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  PdfReader pdf(r.body);
  EXPECT_EQ(pdf.Check(), "");
  // Asserted, not just expected, because the text of page 2 is read next.
  ASSERT_EQ(pdf.Pages(), 2);
  // Chromium fills the pageNumber and totalPages spans as it prints, so this text shows that the
  // template was rendered and not copied.
  EXPECT_NE(pdf.Text(2).find("Page 2 of 2"), std::string::npos) << pdf.Text(2);

  // A braced list of pairs that each start with a string becomes a JSON object. The number 42
  // tests a wrong type, which a query string, being all text, could not express.
  const struct {
    nlohmann::json body;
    const char* message;
  } refused[] = {
      {{{"url", pages_.Url("/report")}, {"format", "pdf"}, {"full_page", true}},
       "invalid full_page: not for pdf"},
      {{{"url", pages_.Url("/report")}, {"format", "pdf"}, {"margin_top", "20in"}},
       "invalid margin_top"},
      {{{"url", pages_.Url("/report")}, {"format", "pdf"}, {"header_template", 42}},
       "invalid header_template: not a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    const HttpResponse no = post(c.body);
    EXPECT_EQ(no.status, 400) << no.body;
    EXPECT_NE(MessageOf(no).find(c.message), std::string::npos) << no.body;
  }
}

}  // namespace
}  // namespace glimpsor::server
