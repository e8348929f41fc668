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

namespace glimpsor::pool {

enum class ImageFormat { Png, Jpeg, Webp };
enum class Media { Default, Screen, Print };      // Default: no emulation
enum class ColorScheme { Default, Light, Dark };  // Default: no emulation
// When the picture is taken: once the page has settled (its requests done and quiet for a moment,
// its web fonts loaded, its finite animations at their end), at its load event, or settled and
// without any request for a longer while.
enum class WaitUntil { Settled, Load, NetworkIdle };

inline constexpr int kDefaultQuality = 80;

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

  // The quality the image is encoded at: 0 for png, else the one asked for or kDefaultQuality.
  int EffectiveQuality() const;
  // Whether the background is made transparent: asked for, and the format has an alpha channel.
  bool Transparent() const { return omit_background && format != ImageFormat::Jpeg; }

  bool operator==(const CaptureOptions&) const = default;
};

struct CaptureRequest {
  std::string url;
  CaptureOptions options;

  // The canonical text of the request: the address, then every option that changes the picture,
  // in a fixed order, each value written one way (scale 1, quality 80 and delay 0 read the same
  // given or left out). The options added later are written only when they differ from their
  // default, so that the key of a request without them is what it always was. Two requests with the
  // same key ask for the same picture of the same page.
  std::string Key() const;

  bool operator==(const CaptureRequest&) const = default;
};

// "image/png", "image/jpeg" or "image/webp".
std::string_view ContentType(ImageFormat f);
// "png", "jpeg" or "webp", as the endpoint and the browser name the formats.
std::string_view FormatName(ImageFormat f);
// "settled", "load" or "networkidle", as the endpoint names them.
std::string_view WaitUntilName(WaitUntil w);

}  // namespace glimpsor::pool
