// The playground page in real Chromium: filled in and submitted, it shows the image the service
// captured of a loopback page (at the viewport asked for), or the error document of a refused
// option, and the request as a curl line; a JSON-only member filled in sends a JSON POST. The
// service runs with a real pool and asks for an access token, which the page sends.
#include <gtest/gtest.h>

#include <chrono>

#include "src/browser/browser.hpp"
#include "tests/src/server/served.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"

namespace glimpsor::server {
namespace {

// A script that fills the form with `fields` (name → value), skips the browser's own checks of
// the values, and submits it.
std::string Submit(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string js = "(() => { const f = document.getElementById('form'); f.noValidate = true;";
  for (const auto& [name, value] : fields)
    js += "f.elements['" + name + "'].value = " + nlohmann::json(value).dump() + ";";
  return js + "f.requestSubmit(); return true; })()";
}

TEST(Playground, ShowsTheCapturedImageOrTheError) {
  support::pages::PageServer pages;
  pages.SetHtml("/page",
                "<html><body style='margin:0;height:100%;background:#39c'>hello</body></html>");
  config::Settings settings;
  settings.workers = 1;
  // The page itself stays open; its captures carry the token given in its form.
  settings.api_tokens = "playground-token";
  Served svc(settings);
  ASSERT_TRUE(svc.Ready());

  auto [ctx, stop] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(3));
  auto launched = browser::Browser::Launch(ctx);
  ASSERT_TRUE(launched) << launched.Reason();
  std::shared_ptr<browser::Page> ui = (*launched)->FirstPage();
  ASSERT_TRUE(ui->Navigate(ctx, svc.Base() + "/ui"));
  ASSERT_TRUE(ui->WaitVisible(ctx, "#form"));

  ASSERT_TRUE(ui->EvaluateBool(ctx, Submit({{"url", pages.Url("/page")},
                                            {"token", "playground-token"},
                                            {"width", "640"},
                                            {"height", "480"}})));
  ASSERT_TRUE(ui->WaitTrue(ctx,
                           "document.getElementById('shot').naturalWidth > 0 || "
                           "!document.getElementById('error').hidden"));
  auto size = ui->EvaluateBool(ctx,
                               "document.getElementById('shot').naturalWidth === 640 && "
                               "document.getElementById('shot').naturalHeight === 480 && "
                               "document.getElementById('error').hidden");
  ASSERT_TRUE(size) << size.Reason();
  EXPECT_TRUE(*size) << "the page shows no 640x480 image";

  ASSERT_TRUE(ui->EvaluateBool(ctx, Submit({{"width", "99"}})));
  ASSERT_TRUE(ui->WaitTrue(ctx, "!document.getElementById('error').hidden"));
  auto error = ui->EvaluateBool(
      ctx,
      "document.getElementById('error').textContent.includes('\"invalid width: 99\"') && "
      "document.getElementById('error').textContent.startsWith('400') && "
      "document.getElementById('shot').hidden");
  ASSERT_TRUE(error) << error.Reason();
  EXPECT_TRUE(*error) << "the page shows no error document";

  // A document is offered to be saved, in place of the picture.
  ASSERT_TRUE(ui->EvaluateBool(ctx, Submit({{"width", "640"}, {"format", "pdf"}})));
  ASSERT_TRUE(ui->WaitTrue(ctx, "document.getElementById('status').textContent !== 'Capturing…'"));
  auto saved = ui->EvaluateBool(
      ctx,
      "document.getElementById('document').href.startsWith('blob:') && "
      "document.getElementById('status').textContent.startsWith('A PDF') && "
      "document.getElementById('shot').hidden && document.getElementById('error').hidden");
  ASSERT_TRUE(saved) << saved.Reason();
  EXPECT_TRUE(*saved) << "the page offers no PDF";

  // A request without JSON-only members shows as a GET; one with a header row goes as a JSON
  // POST (the device's viewport shows it was read), and its curl line shows no secret.
  auto curl_get =
      ui->EvaluateBool(ctx,
                       "document.getElementById('curl').textContent.includes('/?url=') && "
                       "!document.getElementById('curl').textContent.includes('--data-binary')");
  ASSERT_TRUE(curl_get) << curl_get.Reason();
  EXPECT_TRUE(*curl_get) << "the curl line of a query request";
  ASSERT_TRUE(ui->EvaluateBool(
      ctx,
      "(() => { const f = document.getElementById('form');"
      "const row = document.querySelector('#headers .pair');"
      "row.children[0].value = 'X-Api-Key'; row.children[1].value = 'ui-secret-value';"
      "f.elements['device'].value = 'desktop-1366x768';"
      "document.getElementById('shot').removeAttribute('src');"
      "document.getElementById('error').hidden = true;"
      "return document.getElementById('headers').title.includes('origin'); })()"));
  ASSERT_TRUE(ui->EvaluateBool(ctx, Submit({{"width", ""}, {"height", ""}, {"format", "png"}})));
  ASSERT_TRUE(ui->WaitTrue(ctx,
                           "document.getElementById('shot').naturalWidth === 1366 || "
                           "!document.getElementById('error').hidden"));
  auto posted = ui->EvaluateBool(
      ctx,
      "document.getElementById('shot').naturalWidth === 1366 && "
      "document.getElementById('shot').naturalHeight === 768 && "
      "document.getElementById('curl').textContent.includes('--data-binary') && "
      "document.getElementById('curl').textContent.includes('\"X-Api-Key\":\"…\"') && "
      "!document.getElementById('curl').textContent.includes('ui-secret-value')");
  ASSERT_TRUE(posted) << posted.Reason();
  EXPECT_TRUE(*posted) << "no 1366x768 picture from a JSON POST with its curl line masked";

  (*launched)->Close();
  stop();
}

}  // namespace
}  // namespace glimpsor::server
