#include "src/pool/request.hpp"

#include <fmt/format.h>

#include "lib/core/digest.hpp"
#include "lib/core/random.hpp"
#include "lib/core/text.hpp"

namespace glimpsor::pool {

int CaptureOptions::EffectiveQuality() const {
  if (format == ImageFormat::Png || format == ImageFormat::Pdf) return 0;
  return quality.value_or(kDefaultQuality);
}

std::string_view ContentType(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Webp:
      return "image/webp";
    case ImageFormat::Pdf:
      return "application/pdf";
    default:
      return "image/png";
  }
}

std::string_view FormatName(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpeg:
      return "jpeg";
    case ImageFormat::Webp:
      return "webp";
    case ImageFormat::Pdf:
      return "pdf";
    default:
      return "png";
  }
}

std::string_view WaitUntilName(WaitUntil w) {
  switch (w) {
    case WaitUntil::Load:
      return "load";
    case WaitUntil::NetworkIdle:
      return "networkidle";
    default:
      return "settled";
  }
}

namespace {

std::string_view MediaName(Media m) {
  return m == Media::Print ? "print" : m == Media::Screen ? "screen" : "";
}

std::string_view SchemeName(ColorScheme c) {
  return c == ColorScheme::Dark ? "dark" : c == ColorScheme::Light ? "light" : "";
}

// The printing options, each written one way: lengths to a ten-thousandth of an inch (far below
// what a printer tells apart, so that 1cm and the default 0.3937in read the same); the templates
// and the page ranges length-prefixed, as the selectors are.
std::string PdfKey(const PdfOptions& p) {
  return fmt::format(
      " paper={:.4f}x{:.4f} land={} margin={:.4f},{:.4f},{:.4f},{:.4f} bg={} ranges={}:{} "
      "pscale={} css={} header={}:{} footer={}:{} tagged={} outline={}",
      p.paper_width, p.paper_height, p.landscape ? 1 : 0, p.margin_top, p.margin_right,
      p.margin_bottom, p.margin_left, p.print_background ? 1 : 0, p.page_ranges.size(),
      p.page_ranges, p.scale, p.prefer_css_page_size ? 1 : 0, p.header_template.size(),
      p.header_template, p.footer_template.size(), p.footer_template, p.tagged ? 1 : 0,
      p.outline ? 1 : 0);
}

// Appends `text` length-prefixed, so that no text can pass for the one after it.
void AppendField(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// The secrets of a request (header values, cookies, the login, the document's text) with the names
// that go with them, as one text to digest.
std::string SecretText(const CaptureRequest& r) {
  const TargetContext& t = r.options.target;
  std::string text = "headers=" + std::to_string(t.headers.size());
  for (const auto& [name, value] : t.headers) {
    AppendField(text, name);
    AppendField(text, value);
  }
  text += " cookies=" + std::to_string(t.cookies.size());
  for (const Cookie& c : t.cookies) {
    for (const std::string* f : {&c.name, &c.value, &c.domain, &c.path, &c.same_site})
      AppendField(text, *f);
    text += fmt::format("{}{}{}", c.secure ? 1 : 0, c.http_only ? 1 : 0,
                        c.expires ? fmt::format("{}", *c.expires) : "-");
  }
  text += " login=";
  if (t.authenticate) {
    AppendField(text, t.authenticate->username);
    AppendField(text, t.authenticate->password);
  }
  text += " html=";
  AppendField(text, r.html);
  return text;
}

// The digest of the request's secrets in hex. Should the digest fail, a random value instead: the
// request then shares its capture with no other, which costs a capture but shows nothing.
std::string SecretDigest(const CaptureRequest& r) {
  std::string hex;
  if (auto d = core::Sha256(SecretText(r))) {
    core::AppendHex(hex, *d);
  } else {
    thread_local std::mt19937_64 engine = core::SeededEngine();
    hex = fmt::format("unshared-{:016x}{:016x}", engine(), engine());
  }
  return hex;
}

}  // namespace

std::string CaptureRequest::Key() const {
  const CaptureOptions& o = options;
  // One line per field; the address goes last, so that nothing it contains can be read as an
  // option. Selectors are length-prefixed for the same reason.
  std::string key = fmt::format(
      "w={} h={} s={} f={} q={} bg={} full={} media={} scheme={} delay={} sel={}:{} wait={}:{}\n",
      o.width ? std::to_string(*o.width) : "", o.height ? std::to_string(*o.height) : "",
      o.scale.value_or(1.0), FormatName(o.format), o.EffectiveQuality(), o.Transparent() ? 1 : 0,
      o.full_page ? 1 : 0,
      // A document is printed with the print media unless it asks for the screen's.
      o.format == ImageFormat::Pdf && o.media == Media::Default ? "print" : MediaName(o.media),
      SchemeName(o.color_scheme), o.delay.count(), o.selector.size(), o.selector, o.wait_for.size(),
      o.wait_for);
  key.pop_back();
  if (o.wait_until != WaitUntil::Settled)
    key += fmt::format(" until={}", WaitUntilName(o.wait_until));
  if (o.scroll_page) key += " scroll=1";
  if (o.fail_on_status) key += " status=1";
  if (o.format == ImageFormat::Pdf) key += PdfKey(o.pdf);
  // The page edits, each text length-prefixed as the selectors are.
  const PageEdits& e = o.edits;
  if (e.block_ads) key += " ads=1";
  if (e.block_cookie_banners) key += " banners=1";
  auto texts = [&key](const char* name, const std::vector<std::string>& list) {
    if (list.empty()) return;
    key += fmt::format(" {}={}", name, list.size());
    for (const auto& t : list)
      key += fmt::format(":{}:{}", t.size(), t);
  };
  auto text = [&key](const char* name, const std::string& t) {
    if (!t.empty()) key += fmt::format(" {}={}:{}", name, t.size(), t);
  };
  texts("hide", e.hide_selectors);
  texts("remove", e.remove_selectors);
  text("click", e.click);
  text("css", e.css);
  text("script", e.script);
  texts("block", e.block_resources);
  texts("urls", e.block_urls);
  // Who the target is shown to: its plain members as they are, its secrets only as a digest.
  const TargetContext& t = o.target;
  if (!t.user_agent.empty()) key += fmt::format(" ua={}:{}", t.user_agent.size(), t.user_agent);
  if (!t.locale.empty()) key += " locale=" + t.locale;
  if (!t.timezone.empty()) key += " tz=" + t.timezone;
  if (t.mobile) key += " mobile=1";
  if (t.touch) key += " touch=1";
  if (!t.headers.empty() || !t.cookies.empty() || t.authenticate || !html.empty()) {
    key += " secrets=" + SecretDigest(*this);
  }
  key += '\n';
  key += url;
  return key;
}

}  // namespace glimpsor::pool
