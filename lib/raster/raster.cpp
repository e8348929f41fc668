/*
 * Decodes a PNG held in memory into RGBA rows, and encodes RGBA rows as PNG, JPEG or WebP through
 * libpng, libjpeg and libwebp. Encoding is driven by Encoder: Open checks the size and starts the
 * encoder for the format, Append counts rows and passes them to the virtual Rows, and Finish calls
 * End once no row is left. The first failure stays in error_ and makes later Append and Finish
 * calls fail. libpng and libjpeg errors surface as a non-zero return from small int functions,
 * which their callers turn into a message; libwebp reports through return values.
 */
#include "lib/raster/raster.hpp"

// The codecs report errors by longjmp. Every function below that calls into a codec sets its jump
// point first and holds no object with a destructor across the calls, so a jump skips nothing that
// needed cleaning up; what a codec allocated is freed by its owner's destructor.
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace glimpsor::raster {

namespace {

constexpr int kDefaultQuality = 80;
// zlib's level for encoded PNGs: most of the size of the default level at a fraction of its time.
constexpr int kPngLevel = 4;

// Out-of-range values are replaced, not clamped: 100 stays 100, but 0 and 101 both become 80.
int QualityOf(int q) {
  return q >= 1 && q <= 100 ? q : kDefaultQuality;
}

// ---- PNG decoding ----

struct ReadSource {
  // `at` never passes bytes.size(), because PngRead checks the remainder before it advances.
  std::string_view bytes;
  std::size_t at = 0;
};

struct PngErrors {
  char message[200] = "";
};

// libpng requires that an error handler not return. This one keeps the text, cut to fit the
// buffer, and jumps to the setjmp made last on this png.
void PngError(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
  if (e) std::snprintf(e->message, sizeof e->message, "%s", msg ? msg : "png error");
  png_longjmp(png, 1);
}

// Drops warnings; with a null handler libpng would print them to stderr.
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
  // Compares against what is left rather than computing at + n, which could wrap. png_error does
  // not return, so the copy runs only when n bytes are there.
  if (src->bytes.size() - src->at < n) png_error(png, "truncated png");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

// Reads the header and sets the transforms to 8-bit RGBA; 0 on success.
int ReadHeader(png_structp png, png_infop info, png_uint_32* w, png_uint_32* h) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_read_info(png, info);
  int depth = 0, type = 0;
  png_get_IHDR(png, info, w, h, &depth, &type, nullptr, nullptr, nullptr);
  // Expands palettes to RGB, low-depth grey to 8 bits and a transparency chunk to an alpha
  // channel. Grey stays one channel, hence the separate conversion below.
  png_set_expand(png);
  png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Adds an opaque fourth byte only where the picture has no alpha by now; existing alpha is left
  // as it is.
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Makes info describe the transformed rows, so the row size checked next is the output's and not
  // the file's.
  png_read_update_info(png, info);
  // DecodePng lays its rows out at 4 bytes a pixel, so any other size would make libpng write past
  // them or leave gaps. A width of 10 must give 40. The error jumps to the setjmp above and
  // returns 1.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(*w) * 4) png_error(png, "bad rows");
  return 0;
}

// Sets its own jump point because the one in ReadHeader died when that function returned. The row
// table belongs to the caller, so a jump does not skip its destructor.
int ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return 1;
  png_read_image(png, rows);
  return 0;
}

}  // namespace

std::optional<Image> DecodePng(std::string_view bytes, std::int64_t max_pixels,
                               std::string& error) {
  // The length test comes first since png_sig_cmp reads 8 bytes. They are only peeked at: the
  // source starts at 0 and libpng reads the signature again.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8)) {
    error = "not a png";
    return std::nullopt;
  }
  // libpng keeps pointers to this and to src below, so both must outlive png.
  PngErrors errors;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    error = "out of memory";
    return std::nullopt;
  }
  ReadSource src{bytes, 0};
  png_set_read_fn(png, &src, PngRead);
  png_uint_32 w = 0, h = 0;
  std::optional<Image> image;
  if (ReadHeader(png, info, &w, &h) != 0) {
    error = std::string("png: ") + errors.message;
  } else if (w == 0 || h == 0 || static_cast<std::int64_t>(w) * h > max_pixels) {
    error = "png too large";
  } else {
    image.emplace();
    image->width = w;
    image->height = h;
    image->pixels.resize(static_cast<std::size_t>(w) * h * 4);
    // libpng gets a pointer to every row at once because an interlaced picture is filled in over
    // several passes.
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y)
      rows[y] = image->pixels.data() + static_cast<std::size_t>(y) * w * 4;
    if (ReadRows(png, rows.data()) != 0) {
      error = std::string("png: ") + errors.message;
      // Rows decoded before the error are discarded; the caller gets a whole picture or none.
      image.reset();
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

namespace {

// ---- PNG encoding ----

struct PngSink {
  std::string* out = nullptr;
  PngErrors errors;
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// The output is a string, so there is nothing to flush. A null callback would select libpng's
// default, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}

class PngEncoder final : public Encoder {
 public:
  explicit PngEncoder(const EncodeOptions& o) : Encoder(o) {}
  ~PngEncoder() override { png_destroy_write_struct(&png_, &info_); }

  bool Start() {
    // libpng is given addresses of members here and below; they hold because an Encoder cannot be
    // copied or moved.
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_.errors, PngError, PngWarning);
    info_ = png_ ? png_create_info_struct(png_) : nullptr;
    if (!info_) return Failed("out of memory");
    sink_.out = &out_;
    png_set_write_fn(png_, &sink_, PngWrite, PngFlush);
    if (WriteHeader() != 0) return Failed(std::string("png: ") + sink_.errors.message);
    return true;
  }

 private:
  int WriteHeader() {
    if (setjmp(png_jmpbuf(png_))) return 1;
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(options_.width),
                 static_cast<png_uint_32>(options_.height), 8,
                 options_.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png_, kPngLevel);
    // Has to precede png_set_filler, which depends on the color type recorded when the header is
    // written.
    png_write_info(png_, info_);
    // The rows come as RGBA; without alpha the fourth byte is dropped.
    if (!options_.alpha) png_set_filler(png_, 0, PNG_FILLER_AFTER);
    return 0;
  }

  int WriteRows(const std::uint8_t* data, std::int64_t rows) {
    if (setjmp(png_jmpbuf(png_))) return 1;
    const std::size_t stride = static_cast<std::size_t>(options_.width) * 4;
    for (std::int64_t y = 0; y < rows; ++y)
      png_write_row(png_, data + static_cast<std::size_t>(y) * stride);
    return 0;
  }

  int WriteEnd() {
    if (setjmp(png_jmpbuf(png_))) return 1;
    png_write_end(png_, nullptr);
    return 0;
  }

  bool Rows(const std::uint8_t* data, std::int64_t rows) override {
    if (WriteRows(data, rows) != 0) return Failed(std::string("png: ") + sink_.errors.message);
    return true;
  }

  bool End(std::string& out) override {
    if (WriteEnd() != 0) return Failed(std::string("png: ") + sink_.errors.message);
    out = std::move(out_);
    return true;
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngSink sink_;
  std::string out_;
};

// ---- JPEG encoding ----

struct JpegErrors {
  // Must stay the first member: JpegExit casts the jpeg_error_mgr pointer back to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

// Replaces libjpeg's default error_exit, which ends the process. Like that one it must not return,
// so it formats the message and jumps.
void JpegExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

void JpegMessage(j_common_ptr) {}

class JpegEncoder final : public Encoder {
 public:
  explicit JpegEncoder(const EncodeOptions& o) : Encoder(o) {}
  ~JpegEncoder() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
    std::free(buffer_);
  }

  bool Start() {
    cinfo_.err = jpeg_std_error(&errors_.mgr);
    errors_.mgr.error_exit = JpegExit;
    errors_.mgr.output_message = JpegMessage;
    if (Begin() != 0) return Failed(std::string("jpeg: ") + errors_.message);
    return true;
  }

 private:
  int Begin() {
    if (setjmp(errors_.jump)) return 1;
    jpeg_create_compress(&cinfo_);
    // Set only after creation returns, so the destructor does not destroy a compressor whose
    // creation jumped out.
    created_ = true;
    // libjpeg keeps these two addresses and stores the final buffer and length in them during
    // jpeg_finish_compress, which is why End reads them only after WriteEnd succeeds.
    jpeg_mem_dest(&cinfo_, &buffer_, &size_);
    cinfo_.image_width = static_cast<JDIMENSION>(options_.width);
    cinfo_.image_height = static_cast<JDIMENSION>(options_.height);
    cinfo_.input_components = 4;
    // A libjpeg-turbo color space that takes 4-byte pixels and ignores the fourth.
    // jpeg_set_defaults derives its settings from it, so it is set before; the quality comes
    // after, since the defaults would overwrite it.
    cinfo_.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&cinfo_);
    jpeg_set_quality(&cinfo_, QualityOf(options_.quality), TRUE);
    jpeg_start_compress(&cinfo_, TRUE);
    return 0;
  }

  int WriteRows(const std::uint8_t* data, std::int64_t rows) {
    if (setjmp(errors_.jump)) return 1;
    const std::size_t stride = static_cast<std::size_t>(options_.width) * 4;
    for (std::int64_t y = 0; y < rows; ++y) {
      // libjpeg takes non-const rows but does not write to them.
      JSAMPROW row = const_cast<JSAMPROW>(data + static_cast<std::size_t>(y) * stride);
      jpeg_write_scanlines(&cinfo_, &row, 1);
    }
    return 0;
  }

  int WriteEnd() {
    if (setjmp(errors_.jump)) return 1;
    jpeg_finish_compress(&cinfo_);
    return 0;
  }

  bool Rows(const std::uint8_t* data, std::int64_t rows) override {
    if (WriteRows(data, rows) != 0) return Failed(std::string("jpeg: ") + errors_.message);
    return true;
  }

  bool End(std::string& out) override {
    if (WriteEnd() != 0) return Failed(std::string("jpeg: ") + errors_.message);
    out.assign(reinterpret_cast<const char*>(buffer_), size_);
    return true;
  }

  jpeg_compress_struct cinfo_{};
  JpegErrors errors_{};
  bool created_ = false;
  unsigned char* buffer_ = nullptr;
  unsigned long size_ = 0;  // NOLINT(google-runtime-int): libjpeg's type
};

// ---- WebP encoding ----

// Converts the rows to the codec's YUV planes as they arrive, a band of an even number of rows at
// a time (the chroma of each 2x2 block depends on that block alone, so the planes are the ones a
// conversion of the whole picture gives): what is kept is the planes, a byte and a half a pixel,
// not the rows. End compresses them.
class WebpEncoder final : public Encoder {
 public:
  explicit WebpEncoder(const EncodeOptions& o) : Encoder(o) {}
  ~WebpEncoder() override { WebPPictureFree(&picture_); }

  bool Start() {
    if (!WebPPictureInit(&picture_)) return Failed("webp: the codec does not match its header");
    // Selects the YUV planes instead of packed ARGB, so WebPPictureAlloc reserves the planes that
    // Convert fills.
    picture_.use_argb = 0;
    picture_.colorspace = options_.alpha ? WEBP_YUV420A : WEBP_YUV420;
    picture_.width = static_cast<int>(options_.width);
    picture_.height = static_cast<int>(options_.height);
    if (!WebPPictureAlloc(&picture_)) return Failed("out of memory");
    return true;
  }

 private:
  std::size_t Stride() const { return static_cast<std::size_t>(options_.width) * 4; }

  // Holds back an odd row until its partner arrives, unless the picture ends there. With height 5
  // and batches of 3 and 2, the first call converts 2 rows and keeps 1; the second holds 3, sees 2
  // + 3 = 5, and converts all 3.
  bool Rows(const std::uint8_t* data, std::int64_t rows) override {
    pending_.insert(pending_.end(), data, data + static_cast<std::size_t>(rows) * Stride());
    const auto held = static_cast<std::int64_t>(pending_.size() / Stride());
    const bool last = converted_ + held == options_.height;
    const std::int64_t band = last ? held : held / 2 * 2;
    if (band == 0) return true;
    if (!Convert(band)) return false;
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(band * Stride()));
    // Swapping with an empty vector gives the memory back before End compresses; clear() would
    // keep the capacity.
    if (last) std::vector<std::uint8_t>().swap(pending_);
    return true;
  }

  // Converts the first `rows` pending rows into the planes, below those converted before.
  bool Convert(std::int64_t rows) {
    WebPPicture band;
    if (!WebPPictureInit(&band)) return Failed("webp: the codec does not match its header");
    band.use_argb = 0;
    band.width = picture_.width;
    band.height = static_cast<int>(rows);
    const int stride = static_cast<int>(Stride());
    const int ok = options_.alpha ? WebPPictureImportRGBA(&band, pending_.data(), stride)
                                  : WebPPictureImportRGBX(&band, pending_.data(), stride);
    if (!ok) {
      WebPPictureFree(&band);
      return Failed("webp: unable to convert the rows");
    }
    const auto w = static_cast<std::size_t>(picture_.width);
    // Chroma is halved and rounded up: a width of 5 has 3 chroma samples a row.
    const std::size_t uv_w = (w + 1) / 2;
    for (std::int64_t r = 0; r < rows; ++r) {
      std::memcpy(picture_.y + (converted_ + r) * picture_.y_stride, band.y + r * band.y_stride, w);
      if (picture_.a) {
        // The importer makes no alpha plane for a band that is fully opaque, while the picture's
        // own plane still needs values, so those rows are filled with 0xff.
        if (band.a) {
          std::memcpy(picture_.a + (converted_ + r) * picture_.a_stride, band.a + r * band.a_stride,
                      w);
        } else {
          std::memset(picture_.a + (converted_ + r) * picture_.a_stride, 0xff, w);
        }
      }
    }
    for (std::int64_t r = 0; r < (rows + 1) / 2; ++r) {
      // Exact, because converted_ is even before each band: only the last band can have an odd
      // number of rows. After 2 rows, a last band of 3 fills chroma rows 1 and 2.
      const std::int64_t at = converted_ / 2 + r;
      std::memcpy(picture_.u + at * picture_.uv_stride, band.u + r * band.uv_stride, uv_w);
      std::memcpy(picture_.v + at * picture_.uv_stride, band.v + r * band.uv_stride, uv_w);
    }
    WebPPictureFree(&band);
    converted_ += rows;
    return true;
  }

  bool End(std::string& out) override {
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT,
                          static_cast<float>(QualityOf(options_.quality)))) {
      return Failed("webp: the codec does not match its header");
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture_.writer = WebPMemoryWrite;
    // The writer is local, so this pointer is good only for the WebPEncode call below.
    picture_.custom_ptr = &writer;
    const bool ok = WebPEncode(&config, &picture_);
    // Frees the planes before the output is copied, to keep peak memory down. The destructor may
    // free again, as WebPPictureFree clears the pointers.
    WebPPictureFree(&picture_);
    if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) return Failed("webp: encoding failed");
    return true;
  }

  WebPPicture picture_{};
  std::vector<std::uint8_t> pending_;  // rows not converted yet: fewer than two, or a band
  std::int64_t converted_ = 0;
};

// An encoder of type E, started.
template <class E>
std::unique_ptr<Encoder> Started(const EncodeOptions& options, std::string& error) {
  auto e = std::make_unique<E>(options);
  if (!e->Start()) {
    // Copied out now, because the encoder and its message are destroyed on return.
    error = e->Error();
    return nullptr;
  }
  return e;
}

}  // namespace

std::unique_ptr<Encoder> Encoder::Open(const EncodeOptions& options, std::string& error) {
  if (options.width <= 0 || options.height <= 0) {
    error = "the picture has no pixels";
    return nullptr;
  }
  // Checking the longer side here is what lets the encoders cast width and height to their codecs'
  // narrower types without loss.
  std::int64_t side = std::max(options.width, options.height);
  switch (options.format) {
    case Format::Png:
      if (side <= PNG_UINT_31_MAX) return Started<PngEncoder>(options, error);
      break;
    case Format::Jpeg:
      if (side <= kMaxJpegSide) return Started<JpegEncoder>(options, error);
      break;
    case Format::Webp:
      if (side <= kMaxWebpSide) return Started<WebpEncoder>(options, error);
      break;
  }
  error = "the picture is too large for its format";
  return nullptr;
}

// written_ moves only after Rows succeeds. It counts rows accepted, so for WebP it can be one
// ahead of converted_ while an odd row waits.
bool Encoder::Append(const std::uint8_t* data, std::int64_t rows) {
  if (!error_.empty()) return false;
  if (rows < 0 || rows > RowsLeft()) return Failed("more rows than the picture has");
  if (rows == 0) return true;
  if (!Rows(data, rows)) return false;
  written_ += rows;
  return true;
}

std::optional<std::string> Encoder::Finish() {
  if (!error_.empty()) return std::nullopt;
  if (RowsLeft() != 0) {
    // Recorded like any other failure: calling Finish too early ends the encoder, and the missing
    // rows can no longer be appended.
    Failed("the picture is missing rows");
    return std::nullopt;
  }
  std::string out;
  if (!End(out)) return std::nullopt;
  return out;
}

}  // namespace glimpsor::raster
