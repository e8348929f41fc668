// Pictures as rows of pixels: a PNG decoded into 8-bit RGBA rows, and an encoder that turns RGBA
// rows, handed over top to bottom in any number of batches, into a PNG, JPEG or WebP held in
// memory.
//
// PNG and JPEG are encoded as the rows arrive: an encoder holds the compressed output and a few
// rows of its own, never the whole picture, so a picture far larger than memory could hold raw can
// be built from pieces. WebP compresses only whole pictures: its encoder converts the rows to the
// codec's YUV planes as they arrive (a byte and a half a pixel, two with alpha) and compresses them
// in Finish; it refuses pictures over kMaxWebpSide on either side (the format's own limit). JPEG
// drops the alpha channel; PNG and WebP keep it only when asked to.
//
// Every failure is reported as false (or an empty result) with a short English reason; nothing
// throws out of the codecs. Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimpsor::raster {

enum class Format { Png, Jpeg, Webp };

inline constexpr std::int64_t kMaxWebpSide = 16383;
inline constexpr std::int64_t kMaxJpegSide = 65500;

// 8-bit RGBA pixels, row after row (width * 4 bytes a row).
struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes the PNG `bytes` into RGBA (grey, palette and 16-bit pictures are converted; a picture
// without alpha is opaque). A picture of more than `max_pixels` pixels is refused before its rows
// are decoded. On failure: nullopt, with the reason in `error`.
std::optional<Image> DecodePng(std::string_view bytes, std::int64_t max_pixels, std::string& error);

struct EncodeOptions {
  Format format = Format::Png;
  std::int64_t width = 0;   // pixels, positive
  std::int64_t height = 0;  // pixels, positive: exactly this many rows must be appended
  int quality = 80;         // JPEG and WebP, 1 to 100 (anything else: 80)
  bool alpha = false;       // PNG and WebP keep the alpha channel
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Opens an encoder of `options`; nullptr with the reason in `error` when the size is not
  // positive or beyond what the format can hold.
  static std::unique_ptr<Encoder> Open(const EncodeOptions& options, std::string& error);

  // Appends `rows` rows of RGBA pixels (width * 4 bytes each) below those appended before. Rows
  // beyond the height, or any call after a failure, fail.
  bool Append(const std::uint8_t* data, std::int64_t rows);
  // Ends the picture once every row is in; the encoded bytes, moved out of the encoder.
  std::optional<std::string> Finish();

  const std::string& Error() const { return error_; }
  std::int64_t RowsLeft() const { return options_.height - written_; }

 protected:
  explicit Encoder(const EncodeOptions& options) : options_(options) {}
  virtual bool Rows(const std::uint8_t* data, std::int64_t rows) = 0;
  virtual bool End(std::string& out) = 0;
  bool Failed(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  EncodeOptions options_;
  std::int64_t written_ = 0;
  std::string error_;
};

}  // namespace glimpsor::raster
