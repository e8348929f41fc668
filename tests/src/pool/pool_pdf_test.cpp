// Pages printed as PDF with real Chromium, on pages served on loopback, read back with the PDF
// readers of Debian (poppler-utils, qpdf): paper, orientation and page ranges in every capture
// mode; margins and backgrounds as rendered; the footer's page numbers; tagging and outline; a
// document larger than one DevTools message, and one over the size limit; an application page
// printed only once its flag is up; templates whose scripts never reach the page.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>

#include "tests/src/pool/real_pool.hpp"
#include "tests/support/pages/pdf_reader.hpp"

namespace pool = glimpsor::pool;
namespace pages = glimpsor::support::pages;
using pages::PdfReader;
using pages::Rgba;
using pool::CaptureOptions;
using pool::CaptureRequest;
using pool::testing::AppPage;
using pool::testing::Delivery;
using pool::testing::kGated;
using pool::testing::RealPool;
using pool::testing::RealPoolBase;

namespace {

const bool kLeftoverCheck = pages::InstallLeftoverCheck();

// Five sections, one a page.
const char* const kReport =
    "<html><head><title>Report</title><style>section{break-after:page}"
    "section:last-child{break-after:auto}</style></head><body>"
    "<section><h1>Section 1</h1><p>first</p></section>"
    "<section><h1>Section 2</h1><p>second</p></section>"
    "<section><h2>Section 3</h2><p>third</p></section>"
    "<section><h1>Section 4</h1><p>fourth</p></section>"
    "<section><h1>Section 5</h1><p>fifth</p></section></body></html>";
// A red page with one line of text.
const char* const kRed =
    "<html><body style='margin:0;background:rgb(200,0,0)'><p>red</p></body></html>";

CaptureOptions Pdf() {
  CaptureOptions o;
  o.format = pool::ImageFormat::Pdf;
  return o;
}

// Points of the paper sizes, as the printer rounds them (within a point of the standard's).
bool Near(double got, double want) {
  return std::abs(got - want) <= 1.0;
}

class PoolPdf : public RealPool {
 protected:
  void SetUp() override {
    RealPool::SetUp();
    server_.SetHtml("/report", kReport);
  }

  // The PDF of `path` printed with `options`, or "" after a failed expectation; every PDF the
  // tests make is checked by qpdf.
  std::string Printed(const std::string& path, const CaptureOptions& options) {
    Delivery d = Capture(CaptureRequest{server_.Url(path), options});
    const std::string* pdf = d.Image();
    EXPECT_NE(pdf, nullptr) << path << ": " << d.Describe();
    if (!pdf) return "";
    EXPECT_EQ(pdf->rfind("%PDF-", 0), 0u);
    EXPECT_EQ(PdfReader(*pdf).Check(), "");
    return *pdf;
  }
};

TEST_P(PoolPdf, PaperOrientationAndPageRanges) {
  Start(1);
  struct Case {
    const char* what;
    void (*set)(pool::PdfOptions&);
    int pages;
    double width, height;  // points
    const char* first_text;
  };
  const Case cases[] = {
      {"a4", [](pool::PdfOptions&) {}, 5, 595, 842, "Section 1"},
      {"landscape", [](pool::PdfOptions& p) { p.landscape = true; }, 5, 842, 595, "Section 1"},
      {"letter",
       [](pool::PdfOptions& p) {
         p.paper_width = 8.5;
         p.paper_height = 11;
       },
       5, 612, 792, "Section 1"},
      {"5in wide", [](pool::PdfOptions& p) { p.paper_width = 5; }, 5, 360, 842, "Section 1"},
      {"2-3, 5", [](pool::PdfOptions& p) { p.page_ranges = "2-3,5"; }, 3, 595, 842, "Section 2"},
      {"4-", [](pool::PdfOptions& p) { p.page_ranges = "4-"; }, 2, 595, 842, "Section 4"},
      {"4-9, 12", [](pool::PdfOptions& p) { p.page_ranges = "4-9,12"; }, 2, 595, 842, "Section 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureOptions o = Pdf();
    c.set(o.pdf);
    const std::string pdf = Printed("/report", o);
    PdfReader reader(pdf);
    EXPECT_EQ(reader.Pages(), c.pages);
    EXPECT_TRUE(Near(reader.Width(), c.width) && Near(reader.Height(), c.height))
        << reader.Info()["Page size"];
    EXPECT_NE(reader.Text(1).find(c.first_text), std::string::npos) << reader.Text(1);
  }
  // Ranges wholly past the last page are the request's fault, and the pool goes on. (The printer
  // leaves out the pages past the end of ranges that also name pages of the document.)
  CaptureOptions beyond = Pdf();
  beyond.pdf.page_ranges = "6-9";
  Delivery d = Capture(CaptureRequest{server_.Url("/report"), beyond});
  ASSERT_NE(d.Error(), nullptr) << d.Describe();
  EXPECT_EQ(d.Error()->code, glimpsor::errors::ErrInvalidParameter);
  EXPECT_NE(d.Error()->msg.find("page_ranges 6-9"), std::string::npos) << d.Error()->msg;
  EXPECT_EQ(PdfReader(Printed("/report", Pdf())).Pages(), 5);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolPdf, pool::testing::kAllModes, pool::testing::ModeParamName);

// The rest in the context mode: what is printed does not depend on where the page runs.
class PoolPdfContext : public PoolPdf {};

TEST_P(PoolPdfContext, MarginsAndBackgroundAsRendered) {
  server_.SetHtml("/red", kRed);
  Start(1);
  constexpr Rgba kWhite{255, 255, 255, 255};
  constexpr Rgba kPageRed{200, 0, 0, 255};
  struct Spot {
    std::uint32_t x, y;
    Rgba colour;
  };
  struct Case {
    const char* what;
    void (*set)(pool::PdfOptions&);
    std::vector<Spot> spots;  // at 72 dpi: pixels are points
  };
  const Case cases[] = {
      // 1cm is 28 points: white to there, red beyond.
      {"default margins",
       [](pool::PdfOptions&) {},
       {{5, 5, kWhite},
        {20, 400, kWhite},
        {575, 400, kWhite},
        {300, 835, kWhite},
        {40, 400, kPageRed},
        {300, 800, kPageRed}}},
      {"1in top, none elsewhere",
       [](pool::PdfOptions& p) {
         p.margin_right = p.margin_bottom = p.margin_left = 0;
         p.margin_top = 1;
       },
       {{300, 60, kWhite}, {300, 80, kPageRed}, {1, 400, kPageRed}, {300, 840, kPageRed}}},
      {"no background",
       [](pool::PdfOptions& p) { p.print_background = false; },
       {{40, 400, kWhite}, {300, 800, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureOptions o = Pdf();
    c.set(o.pdf);
    auto page = PdfReader(Printed("/red", o)).Render(1);
    ASSERT_TRUE(page);
    for (const Spot& s : c.spots) {
      EXPECT_EQ(page->At(s.x, s.y), s.colour) << s.x << "," << s.y;
    }
  }
}

TEST_P(PoolPdfContext, FooterNumbersThePagesAndTemplateScriptsNeverReachThePage) {
  // The page keeps a secret in a variable, nowhere in what it shows.
  server_.SetHtml("/secret",
                  std::string(kReport).replace(std::string(kReport).find("<body>"), 6,
                                               "<body><script>window.secret='S3CRET'</script>"));
  Start(1);
  CaptureOptions o = Pdf();
  o.pdf.margin_top = o.pdf.margin_bottom = 1;
  o.pdf.footer_template =
      "<div style='font-size:12px;width:100%;text-align:center'>Page <span "
      "class='pageNumber'></span> of <span class='totalPages'></span></div>";
  // A header whose script would write what it can read of the page, and a mark that it ran, and
  // send them away.
  o.pdf.header_template =
      "<div style='font-size:12px'>H<span id='o'></span><script>"
      "let s='';try{s+=window.secret}catch(e){}"
      "try{s+=parent.secret}catch(e){}try{s+=top.secret}catch(e){}"
      "try{s+=opener.secret}catch(e){}"
      "document.getElementById('o').textContent='RAN'+s;document.write('RAN'+s);"
      "fetch('" +
      server_.Url("/ran") + "?'+s).catch(()=>{});new Image().src='" + server_.Url("/ran") +
      "'</script></div>";
  PdfReader reader(Printed("/secret", o));
  ASSERT_EQ(reader.Pages(), 5);
  EXPECT_NE(reader.Text(2).find("Page 2 of 5"), std::string::npos) << reader.Text(2);
  EXPECT_NE(reader.Text(5).find("Page 5 of 5"), std::string::npos) << reader.Text(5);
  for (int page = 1; page <= 5; ++page) {
    const std::string text = reader.Text(page);
    EXPECT_NE(text.find('H'), std::string::npos) << text;
    EXPECT_EQ(text.find("RAN"), std::string::npos) << text;
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
  }
  EXPECT_EQ(server_.Hits("/ran"), 0u);
}

TEST_P(PoolPdfContext, TaggedAndOutline) {
  Start(1);
  CaptureOptions plain = Pdf();
  plain.pdf.tagged = false;
  CaptureOptions outlined = Pdf();
  outlined.pdf.outline = true;
  PdfReader untagged(Printed("/report", plain));
  PdfReader tagged(Printed("/report", Pdf()));
  PdfReader outline(Printed("/report", outlined));
  EXPECT_EQ(untagged.Info()["Tagged"], "no");
  EXPECT_EQ(tagged.Info()["Tagged"], "yes");
  EXPECT_EQ(outline.Info()["Tagged"], "yes");
  EXPECT_EQ(tagged.Outline(), "");
  EXPECT_EQ(outline.Outline(), "Section 1\nSection 2\nSection 3\nSection 4\nSection 5\n");
}

// Canvases of noise, each drawn anew, `side` pixels square: a PDF of about 3 bytes a pixel.
std::string Noise(int canvases, int side) {
  return "<html><body style='margin:0'><script>"
         "for(let i=0;i<" +
         std::to_string(canvases) +
         ";i++){const c=document.createElement('canvas');c.width=c.height=" + std::to_string(side) +
         ";c.style.cssText='display:block;width:7in;height:7in;break-after:page';"
         "const g=c.getContext('2d'),d=g.createImageData(c.width,c.height),a=new "
         "Uint32Array(d.data.buffer);for(let j=0;j<a.length;j+=16384)"
         "crypto.getRandomValues(a.subarray(j,j+16384));for(let j=3;j<d.data.length;j+=4)"
         "d.data[j]=255;g.putImageData(d,0,0);document.body.appendChild(c)}"
         "</script></body></html>";
}

TEST_P(PoolPdfContext, ADocumentLargerThanOneMessageIsWholeAndOneOverTheLimitIsRefused) {
  // Six canvases of 2600 x 2600 noise: over 100 MB of pixels, a PDF well over 64 MiB.
  server_.SetHtml("/noise", Noise(6, 2600));
  server_.SetHtml("/small-noise", Noise(1, 1000));
  settings_.max_pdf_size = 2;
  Start(1);
  Delivery small = Capture(CaptureRequest{server_.Url("/small-noise"), Pdf()});
  ASSERT_NE(small.Error(), nullptr) << small.Describe();
  EXPECT_EQ(small.Error()->code, glimpsor::errors::ErrInvalidParameter);
  EXPECT_NE(small.Error()->msg.find("larger than the service's limit of 2097152 bytes"),
            std::string::npos)
      << small.Error()->msg;
  StopPool();

  settings_.max_pdf_size = 200;
  Start(1);
  const std::string pdf = Printed("/noise", Pdf());
  EXPECT_GT(pdf.size(), std::size_t{64} << 20);
  PdfReader reader(pdf);
  EXPECT_EQ(reader.Pages(), 6);
}

TEST_P(PoolPdfContext, AnApplicationPageIsPrintedOnceItsFlagIsUp) {
  // The page writes its content as it sets its flag.
  server_.SetHtml("/app/graph/1",
                  AppPage("graphs", 300, 200,
                          std::string(kGated).replace(
                              std::string(kGated).find("Quorvant.graphs.rendered=true"),
                              std::string("Quorvant.graphs.rendered=true").size(),
                              "document.querySelector('.page-content').textContent='DRAWN';"
                              "Quorvant.graphs.rendered=true")));
  pages::Page closed;
  closed.status = 404;
  server_.Set("/gate", closed);
  Start(1);
  auto job = pool::NewCapture(core::Context::Background(),
                              CaptureRequest{server_.Url("/app/graph/1"), Pdf()});
  ASSERT_TRUE(pool_->Enqueue(job));
  auto printed = std::async(std::launch::async, [&] {
    auto [wait, cancel] =
        core::Context::WithTimeout(core::Context::Background(), pool::testing::kLimit);
    Delivery d = pool::testing::Await(*job, wait);
    cancel();
    return d;
  });
  // The page polls its gate, closed: nothing is delivered meanwhile.
  ASSERT_TRUE(pool::testing::Eventually([&] { return server_.Hits("/gate") > 3; }));
  EXPECT_EQ(printed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  pages::Page open;
  open.body = "open";
  server_.Set("/gate", open);
  Delivery d = printed.get();
  ASSERT_NE(d.Image(), nullptr) << d.Describe();
  PdfReader reader(*d.Image());
  EXPECT_EQ(reader.Check(), "");
  EXPECT_NE(reader.Text(1).find("DRAWN"), std::string::npos) << reader.Text(1);
}

INSTANTIATE_TEST_SUITE_P(Context, PoolPdfContext,
                         ::testing::Values(glimpsor::config::CaptureMode::Context),
                         pool::testing::ModeParamName);

}  // namespace
