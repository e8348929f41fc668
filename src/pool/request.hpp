// What a caller asks to be captured: the page address and the options of the picture. One value
// that the image endpoint builds (and validates) once and that the queue, the workers, the capture
// modes and the capture steps take as it is.
//
// Every option has a "not asked for" state, and a request that asks for nothing is captured
// exactly as a plain page address always was: the configured viewport at scale 1, the page's
// screen media and colour scheme, the element the readiness probe picks, a PNG on the page's own
// background. Values are in range here: the endpoint refused anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimpsor::pool {

// Pdf: the page printed as a document rather than drawn as a picture.
enum class ImageFormat { Png, Jpeg, Webp, Pdf };
enum class Media { Default, Screen, Print };      // Default: no emulation
enum class ColorScheme { Default, Light, Dark };  // Default: no emulation
// When the picture is taken: once the page has settled (its requests done and quiet for a moment,
// its web fonts loaded, its finite animations at their end), at its load event, or settled and
// without any request for a longer while.
enum class WaitUntil { Settled, Load, NetworkIdle };

inline constexpr int kDefaultQuality = 80;

// A cookie set in the page's browser context before the navigation.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain{};  // empty: the target's host
  std::string path{};    // empty: "/"
  bool secure = false;
  bool http_only = false;
  std::string same_site{};          // "Strict", "Lax", "None"; empty: the browser's default
  std::optional<double> expires{};  // Unix seconds; absent: a session cookie

  bool operator==(const Cookie&) const = default;
};

// The answer to the target's HTTP authentication challenge (Basic and Digest).
struct Login {
  std::string username;
  std::string password;

  bool operator==(const Login&) const = default;
};

// Who the target is shown to: what its requests carry and how the page is emulated. The header
// values, cookie values and the password are secrets of the caller: never logged, echoed or
// published, and in a capture's key only as a digest.
struct TargetContext {
  // Sent with every request to the target's origin (the scheme, host and port of the address, or
  // of `base_url` for a document sent in the request), never to another origin.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::vector<Cookie> cookies{};
  std::optional<Login> authenticate{};
  std::string user_agent{};  // empty: the browser's own
  std::string locale{};      // BCP 47 tag; empty: the browser's own
  std::string timezone{};    // IANA name; empty: the machine's
  bool mobile = false;       // mobile viewport emulation
  bool touch = false;        // touch events

  bool operator==(const TargetContext&) const = default;
};

// How a page is printed when the format is pdf. Lengths are in inches, as the printer takes them.
struct PdfOptions {
  double paper_width = 8.27;    // a4
  double paper_height = 11.69;  // a4
  bool landscape = false;
  double margin_top = 0.3937;  // 1cm
  double margin_right = 0.3937;
  double margin_bottom = 0.3937;
  double margin_left = 0.3937;
  bool print_background = true;
  std::string page_ranges{};  // "1-5, 8"; empty: all
  double scale = 1;
  bool prefer_css_page_size = false;
  std::string header_template{};  // HTML; empty: none
  std::string footer_template{};
  bool tagged = true;
  bool outline = false;

  bool operator==(const PdfOptions&) const = default;
};

// What is changed in the page before it is captured: blocked requests, hidden or removed
// elements, a click, added style and script.
struct PageEdits {
  bool block_ads = false;
  bool block_cookie_banners = false;
  std::vector<std::string> hide_selectors{};
  std::vector<std::string> remove_selectors{};
  std::string click{};                         // a CSS selector; empty: none
  std::string css{};                           // a style sheet's text; empty: none
  std::string script{};                        // JavaScript run after load; empty: none
  std::vector<std::string> block_resources{};  // resource types not loaded
  std::vector<std::string> block_urls{};       // URL patterns ('*' wildcards) not loaded

  bool operator==(const PageEdits&) const = default;
};

// Every member has an initializer, so that a designated initializer names only what it asks for.
struct CaptureOptions {
  std::optional<std::int64_t> width{};   // CSS pixels; absent: GLIMPSOR_CHROMIUM_WIDTH
  std::optional<std::int64_t> height{};  // CSS pixels; absent: GLIMPSOR_CHROMIUM_HEIGHT
  std::optional<double> scale{};         // device scale factor; absent: 1
  bool full_page = false;                // the whole document instead of one element
  std::string selector{};                // the element captured; empty: the probe's choice
  std::string wait_for{};                // waited for (visible) before the capture; empty: none
  std::chrono::milliseconds delay{0};    // waited after the page is ready
  ImageFormat format = ImageFormat::Png;
  std::optional<int> quality{};  // jpeg and webp; absent: kDefaultQuality
  bool omit_background = false;  // transparent where the page paints nothing (png, webp)
  Media media = Media::Default;
  ColorScheme color_scheme = ColorScheme::Default;
  WaitUntil wait_until = WaitUntil::Settled;
  bool scroll_page = false;     // scrolled through once before the capture
  bool fail_on_status = false;  // a 4xx or 5xx main document fails the capture instead
  TargetContext target{};
  PdfOptions pdf{};  // read when the format is pdf
  PageEdits edits{};

  // The quality the image is encoded at: 0 for png and pdf, else the one asked for or
  // kDefaultQuality.
  int EffectiveQuality() const;
  // Whether the background is made transparent: asked for, and the format has an alpha channel.
  bool Transparent() const {
    return omit_background && format != ImageFormat::Jpeg && format != ImageFormat::Pdf;
  }

  bool operator==(const CaptureOptions&) const = default;
};

struct CaptureRequest {
  // The page's address; for a document sent in the request, its base address (`base_url`, or
  // empty when it has none).
  std::string url;
  CaptureOptions options{};
  // A document sent in the request instead of an address: its text. A secret of the caller as the
  // header values are.
  std::string html{};

  // The canonical text of the request: the address, then every option that changes the picture,
  // in a fixed order, each value written one way (scale 1, quality 80 and delay 0 read the same
  // given or left out). The options added later are written only when they differ from their
  // default, so that the key of a request without them is what it always was. Two requests with the
  // same key ask for the same picture of the same page.
  std::string Key() const;

  bool operator==(const CaptureRequest&) const = default;
};

// "image/png", "image/jpeg", "image/webp" or "application/pdf".
std::string_view ContentType(ImageFormat f);
// "png", "jpeg", "webp" or "pdf", as the endpoint and the browser name the formats.
std::string_view FormatName(ImageFormat f);
// "settled", "load" or "networkidle", as the endpoint names them.
std::string_view WaitUntilName(WaitUntil w);

}  // namespace glimpsor::pool
