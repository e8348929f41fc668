/*
 * Converts between duration text and signed nanosecond counts, and renders the current UTC time
 * through a strftime format. Parsing adds up number-and-unit pairs as an unsigned magnitude and
 * applies the sign last. Formatting also works on the magnitude, taking digits from the low end
 * and filling a buffer backwards. The clock text is separate from both and keeps a small cache per
 * thread, so it needs no lock.
 */
#include "lib/core/duration.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

namespace core {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// One more than the largest positive int64, so the magnitude of the most negative duration can be
// held before the sign is applied.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min int64|

std::optional<std::uint64_t> UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // Micro may be spelled with the micro sign (U+00B5) or the Greek letter mu (U+03BC);
  // FormatDuration writes the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, signed or not.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Checked before multiplying, since the product could wrap and look small again. The flag
      // stays set while the remaining digits are consumed.
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
      ++i;
    }
    if (overflow) return std::nullopt;
    bool had_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: keep the digits that still fit, as a value over a power of ten.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fits = true;
      while (i < s.size() && IsDigit(s[i])) {
        // At most 18 fraction digits count; later ones are consumed but ignored.
        if (fits && frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        } else {
          fits = false;
        }
        ++i;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    // "5.s" and ".5s" pass, ".s" does not.
    if (!had_whole && !had_frac) return std::nullopt;

    // Unit.
    i = 0;
    // The unit runs to the next digit or point, so "1h30m" splits after "h", while a space or an
    // inner sign becomes part of the unit and is refused.
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i]))
      ++i;
    if (i == 0) return std::nullopt;
    auto unit = UnitOf(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);

    // Dividing the limit avoids an overflowing product: 2562047h passes, 2562048h does not.
    if (whole > kLimit / *unit) return std::nullopt;
    std::uint64_t v = whole * *unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 5 * 360000000000 ns, or 30 minutes.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (!neg && total > kLimit - 1) return std::nullopt;
  if (neg) {
    // This magnitude has no positive int64 form to negate, so the minimum is returned directly.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Text built from its end: each Prepend puts its characters before what is already there.
class Backwards {
 public:
  void Prepend(std::string_view t) {
    pos_ -= t.size();
    t.copy(buf_ + pos_, t.size());
  }
  void Prepend(char c) { buf_[--pos_] = c; }
  // Zero still writes one digit, as the minutes and seconds of "1h0m0s" need.
  void PrependInt(std::uint64_t v) {
    do {
      Prepend(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // Prepends the fraction v / 10^prec without trailing zeros (and its point when non-empty);
  // returns v / 10^prec.
  std::uint64_t PrependFrac(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = v % 10;
      print = print || digit != 0;
      if (print) Prepend(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Prepend('.');
    return v;
  }
  std::string Text() const { return std::string(buf_ + pos_, sizeof buf_ - pos_); }

 private:
  // The longest text, "-2562047h47m16.854775808s", has 25 characters.
  char buf_[32];
  std::size_t pos_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the minimum int64 well defined, giving 2^63.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  Backwards out;
  if (u < kSecond) {
    int prec = 0;
    if (u < kMicrosecond) {
      out.Prepend("ns");
    } else if (u < kMillisecond) {
      prec = 3;
      out.Prepend("\u00b5s");
    } else {
      prec = 6;
      out.Prepend("ms");
    }
    // 1500 ns has prec 3: the fraction writes ".5" and returns 1, giving "1.5µs".
    out.PrependInt(out.PrependFrac(u, prec));
  } else {
    out.Prepend('s');
    // 5400 s leaves 0 seconds and 90 minutes, hence "1h30m0s". Hours are the largest unit and are
    // not reduced.
    u = out.PrependFrac(u, 9);
    out.PrependInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.Prepend('m');
      out.PrependInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.Prepend('h');
        out.PrependInt(u);
      }
    }
  }
  if (neg) out.Prepend('-');
  return out.Text();
}

// Text is rendered again only when the second changes or the format is not among this thread's
// four cached ones. A result that does not fit in 63 characters comes back empty.
std::string UtcNowText(std::string_view format) {
  struct Made {
    char format[32] = {};  // empty: a slot not used yet
    std::time_t at = -1;
    char text[64] = {};
  };
  thread_local std::array<Made, 4> made;
  thread_local std::size_t next = 0;
  const std::time_t now = std::time(nullptr);
  auto write = [now, format](char* out, std::size_t size) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const std::string f(format);
    if (std::strftime(out, size, f.c_str(), &tm) == 0) out[0] = '\0';
  };
  // An empty format would match an unused slot, and one of 32 characters or more leaves no room
  // for the terminator, so both bypass the cache.
  if (format.empty() || format.size() >= sizeof(Made::format)) {
    char text[64];
    write(text, sizeof text);
    return text;
  }
  Made* slot = nullptr;
  for (Made& m : made) {
    if (format == m.format) slot = &m;
  }
  if (slot == nullptr) {
    // Slots are reused in turn: a fifth distinct format replaces the first.
    slot = &made[next++ % made.size()];
    format.copy(slot->format, format.size());
    slot->format[format.size()] = '\0';
    // Forces a new rendering; otherwise the replaced format's text could be returned within the
    // same second.
    slot->at = -1;
  }
  if (slot->at != now) {
    write(slot->text, sizeof slot->text);
    slot->at = now;
  }
  return slot->text;
}

}  // namespace core
