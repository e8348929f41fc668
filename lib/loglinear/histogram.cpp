/*
 * Sorts numbers into decimal log-linear bins and keeps the bins in use in one ordered array. A
 * recorded value gets its bin from BinOf or BinOfIntScale, then InsertBin changes that bin's count
 * or opens a slot for it. The array bvs_ and the table lookup_ describe the same bins: the table
 * finds a bin already in use in one step, and a binary search by Key finds the place for a new
 * one. Code that moves slots must renumber the table under the same lock, and that lock is not
 * recursive.
 */
#include "lib/loglinear/histogram.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace loglinear {
namespace {

// Slots are added 100 at a time. With 256 exponents and 180 signed digit pairs there can be 46080
// ordinary bins plus two special ones, so positions and capacities fit 16 bits.
constexpr std::uint16_t kSlotStep = 100;
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// 10^exp indexed by exp read as an unsigned byte: 10^0..10^127, then 10^-128..10^-1. The
// compiler rounds each literal to the nearest double.
constexpr double kPowerOfTen[256] = {
    1e0,    1e1,    1e2,    1e3,    1e4,    1e5,    1e6,    1e7,    1e8,    1e9,    1e10,   1e11,
    1e12,   1e13,   1e14,   1e15,   1e16,   1e17,   1e18,   1e19,   1e20,   1e21,   1e22,   1e23,
    1e24,   1e25,   1e26,   1e27,   1e28,   1e29,   1e30,   1e31,   1e32,   1e33,   1e34,   1e35,
    1e36,   1e37,   1e38,   1e39,   1e40,   1e41,   1e42,   1e43,   1e44,   1e45,   1e46,   1e47,
    1e48,   1e49,   1e50,   1e51,   1e52,   1e53,   1e54,   1e55,   1e56,   1e57,   1e58,   1e59,
    1e60,   1e61,   1e62,   1e63,   1e64,   1e65,   1e66,   1e67,   1e68,   1e69,   1e70,   1e71,
    1e72,   1e73,   1e74,   1e75,   1e76,   1e77,   1e78,   1e79,   1e80,   1e81,   1e82,   1e83,
    1e84,   1e85,   1e86,   1e87,   1e88,   1e89,   1e90,   1e91,   1e92,   1e93,   1e94,   1e95,
    1e96,   1e97,   1e98,   1e99,   1e100,  1e101,  1e102,  1e103,  1e104,  1e105,  1e106,  1e107,
    1e108,  1e109,  1e110,  1e111,  1e112,  1e113,  1e114,  1e115,  1e116,  1e117,  1e118,  1e119,
    1e120,  1e121,  1e122,  1e123,  1e124,  1e125,  1e126,  1e127,  1e-128, 1e-127, 1e-126, 1e-125,
    1e-124, 1e-123, 1e-122, 1e-121, 1e-120, 1e-119, 1e-118, 1e-117, 1e-116, 1e-115, 1e-114, 1e-113,
    1e-112, 1e-111, 1e-110, 1e-109, 1e-108, 1e-107, 1e-106, 1e-105, 1e-104, 1e-103, 1e-102, 1e-101,
    1e-100, 1e-99,  1e-98,  1e-97,  1e-96,  1e-95,  1e-94,  1e-93,  1e-92,  1e-91,  1e-90,  1e-89,
    1e-88,  1e-87,  1e-86,  1e-85,  1e-84,  1e-83,  1e-82,  1e-81,  1e-80,  1e-79,  1e-78,  1e-77,
    1e-76,  1e-75,  1e-74,  1e-73,  1e-72,  1e-71,  1e-70,  1e-69,  1e-68,  1e-67,  1e-66,  1e-65,
    1e-64,  1e-63,  1e-62,  1e-61,  1e-60,  1e-59,  1e-58,  1e-57,  1e-56,  1e-55,  1e-54,  1e-53,
    1e-52,  1e-51,  1e-50,  1e-49,  1e-48,  1e-47,  1e-46,  1e-45,  1e-44,  1e-43,  1e-42,  1e-41,
    1e-40,  1e-39,  1e-38,  1e-37,  1e-36,  1e-35,  1e-34,  1e-33,  1e-32,  1e-31,  1e-30,  1e-29,
    1e-28,  1e-27,  1e-26,  1e-25,  1e-24,  1e-23,  1e-22,  1e-21,  1e-20,  1e-19,  1e-18,  1e-17,
    1e-16,  1e-15,  1e-14,  1e-13,  1e-12,  1e-11,  1e-10,  1e-9,   1e-8,   1e-7,   1e-6,   1e-5,
    1e-4,   1e-3,   1e-2,   1e-1,
};
static_assert(sizeof(kPowerOfTen) / sizeof(kPowerOfTen[0]) == 256);

inline std::uint8_t Byte(std::int8_t v) {
  return static_cast<std::uint8_t>(v);
}

constexpr Bin kZeroBin{0, 0, 0};
constexpr Bin kNaNBin{0, -1, 0};

// Ordering key: 0 for the zero bin, else (exp + 256) * 256 + |val|. Bins sort by magnitude; the
// NaN bin (|val| 1, exp 0) lands between 0.99 and 1.0.
inline std::uint32_t Key(const Bin& b) {
  if (b.val == 0) return 0;
  int mag = b.val < 0 ? -b.val : b.val;
  // Adding 256 keeps the exponent part positive, so the zero bin's key stays lowest, and digits
  // under 256 cannot spill into it. For 1.2e-05: (-5 + 256) * 256 + 12 = 64268.
  return static_cast<std::uint32_t>((b.exp + 256) * 256 + mag);
}

}  // namespace

double Bin::Value() const {
  if (val == 0) return 0.0;
  int mag = val < 0 ? -val : val;
  if (mag < 10 || mag > 99) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(val) / 10.0 * kPowerOfTen[Byte(exp)];
}

Bin BinOf(double d) {
  if (std::isnan(d) || d > DBL_MAX || d < -DBL_MAX) return kNaNBin;
  if (d == 0) return kZeroBin;
  double mag = std::fabs(d);
  double big_exp = std::floor(std::log10(mag));
  // The range is tested while the exponent is still a double, because converting one outside
  // -128..127 to int8 would not keep its value. Too small counts as zero, too large as NaN.
  if (big_exp < -128 || big_exp > 127) return big_exp < 0 ? kZeroBin : kNaNBin;

  Bin b;
  b.exp = static_cast<std::int8_t>(big_exp);
  // The nudge keeps a value that lies exactly on a digit pair (1.2 stored as 1.19999...) from
  // falling one pair short.
  int v = static_cast<int>(std::floor(mag / kPowerOfTen[Byte(b.exp)] * 10 + 1e-13));
  if (std::signbit(d)) v = -v;
  // For a value a hair under 10 the nudge can give 100, which becomes digits 10 with exponent 1.
  // At exponent 127 there is no next decade to move to.
  if (v == 100 || v == -100) {
    // Rounding carried the digits into the next decade.
    if (b.exp == 127) return kNaNBin;
    v /= 10;
    b.exp = static_cast<std::int8_t>(b.exp + 1);
  }
  if (v == 0) return kZeroBin;
  if (!((v >= 10 && v <= 99) || (v >= -99 && v <= -10))) return kNaNBin;
  b.val = static_cast<std::int8_t>(v);
  return b;
}

// Works in integers alone, so no floating-point rounding enters. For 1234 at scale -9, s starts at
// -8 and two divisions leave digits 12 and exponent -6, that is 1.2e-06.
Bin BinOfIntScale(std::int64_t i, int scale) {
  if (i == 0) return kZeroBin;
  // |i| without overflow for the most negative value.
  std::uint64_t m =
      i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  long s = scale;
  if (m < 10) {
    m *= 10;
  } else {
    ++s;
    while (m >= 100) {
      m /= 10;
      ++s;
    }
  }
  if (s < -128) return kZeroBin;
  if (s > 127) return kNaNBin;
  Bin b;
  b.val = static_cast<std::int8_t>(i < 0 ? -static_cast<int>(m) : static_cast<int>(m));
  b.exp = static_cast<std::int8_t>(s);
  return b;
}

Histogram::Histogram() : bvs_(new Bin[kSlotStep]()), allocd_(kSlotStep) {}

Histogram::~Histogram() = default;

// Clearing the counts along with the slots leaves the source usable: its next insert grows from
// zero slots. The mutex is not moved; each object keeps its own.
Histogram::Histogram(Histogram&& other) noexcept
    : bvs_(std::move(other.bvs_)),
      used_(std::exchange(other.used_, 0)),
      allocd_(std::exchange(other.allocd_, 0)),
      lookup_(std::move(other.lookup_)) {}

Histogram& Histogram::operator=(Histogram&& other) noexcept {
  if (this != &other) {
    std::lock_guard lock(mu_);
    bvs_ = std::move(other.bvs_);
    used_ = std::exchange(other.used_, 0);
    allocd_ = std::exchange(other.allocd_, 0);
    lookup_ = std::move(other.lookup_);
  }
  return *this;
}

void Histogram::RecordValues(double v, std::int64_t count) {
  InsertBin(BinOf(v), count);
}

void Histogram::RecordIntScales(std::int64_t i, int scale, std::int64_t count) {
  InsertBin(BinOfIntScale(i, scale), count);
}

std::size_t Histogram::InternalFind(const Bin& b, bool& found) const {
  found = false;
  if (used_ == 0) return 0;
  if (const auto& row = lookup_[Byte(b.exp)]; row) {
    if (std::uint16_t at = (*row)[Byte(b.val)]; at != 0) {
      found = true;
      return at - 1u;
    }
  }
  // Not in use: binary search for the place it belongs.
  const std::uint32_t key = Key(b);
  // Signed indices matter: r can drop to -1 when the key belongs before slot 0. Stepping right
  // never takes l beyond r, so l still names a used slot after the loop.
  int l = 0;
  int r = used_ - 1;
  while (l < r) {
    int mid = (l + r) / 2;
    std::uint32_t km = Key(bvs_[mid]);
    if (key > km) {
      l = mid + 1;
    } else if (key < km) {
      r = mid - 1;
    } else {
      l = r = mid;
    }
  }
  std::uint32_t kl = Key(bvs_[l]);
  if (key < kl) return static_cast<std::size_t>(l);
  if (key > kl) return static_cast<std::size_t>(l) + 1;
  // The bin of the same magnitude and opposite sign: negative bins go first.
  return b.val < 0 ? static_cast<std::size_t>(l) : static_cast<std::size_t>(l) + 1;
}

// Of b only val and exp are used. A bin whose count falls to 0 keeps its slot, and a new bin
// recorded with a count of 0 still takes one.
void Histogram::InsertBin(const Bin& b, std::int64_t count) {
  std::lock_guard lock(mu_);
  bool found = false;
  std::size_t p = InternalFind(b, found);
  if (found) {
    std::uint64_t& c = bvs_[p].count;
    if (count >= 0) {
      std::uint64_t add = static_cast<std::uint64_t>(count);
      // Compares with the room left before adding, since the unsigned sum would wrap.
      c = add > kMaxCount - c ? kMaxCount : c + add;
    } else {
      std::uint64_t sub = std::uint64_t{0} - static_cast<std::uint64_t>(count);
      c = sub > c ? 0 : c - sub;
    }
    return;
  }
  if (count < 0) return;  // nothing recorded there to take away

  if (used_ == allocd_) {
    std::uint16_t grown = static_cast<std::uint16_t>(allocd_ + kSlotStep);
    std::unique_ptr<Bin[]> slots(new Bin[grown]());
    std::copy(bvs_.get(), bvs_.get() + p, slots.get());
    std::copy(bvs_.get() + p, bvs_.get() + used_, slots.get() + p + 1);
    bvs_ = std::move(slots);
    allocd_ = grown;
  } else {
    // Source and target overlap, so the copy runs from the end; a forward copy would overwrite
    // slots not yet read.
    std::copy_backward(bvs_.get() + p, bvs_.get() + used_, bvs_.get() + used_ + 1);
  }
  bvs_[p] = Bin{static_cast<std::uint64_t>(count), b.val, b.exp};
  ++used_;
  // The new bin needs an entry and those after it moved up by one, so the table is rewritten from
  // p to the end.
  for (std::size_t i = p; i < used_; ++i) {
    auto& row = lookup_[Byte(bvs_[i].exp)];
    if (!row) row = std::make_unique<LookupRow>();  // value-initialised: all zero
    (*row)[Byte(bvs_[i].val)] = static_cast<std::uint16_t>(i + 1);
  }
}

// The caller holds mu_. The table must go with the slots, or old positions would be looked up in
// the new array.
void Histogram::ResetLocked() {
  bvs_.reset(new Bin[kSlotStep]());
  allocd_ = kSlotStep;
  used_ = 0;
  for (auto& row : lookup_)
    row.reset();
}

void Histogram::FullReset() {
  std::lock_guard lock(mu_);
  ResetLocked();
}

Histogram Histogram::Copy() const {
  // NoSlots avoids allocating 100 slots that would be replaced at once. No other thread can see
  // out yet, so only this histogram's lock is needed.
  Histogram out{NoSlots{}};
  std::lock_guard lock(mu_);
  out.bvs_.reset(new Bin[allocd_]());
  std::copy(bvs_.get(), bvs_.get() + used_, out.bvs_.get());
  out.allocd_ = allocd_;
  out.used_ = used_;
  for (std::size_t i = 0; i < lookup_.size(); ++i) {
    // Rows are cloned, not shared, so later inserts on either side leave the other's positions
    // alone.
    if (lookup_[i]) out.lookup_[i] = std::make_unique<LookupRow>(*lookup_[i]);
  }
  return out;
}

Histogram Histogram::CopyAndReset() {
  Histogram out = Copy();
  FullReset();
  return out;
}

std::vector<std::string> Histogram::DecStrings() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(used_);
  char num[32];
  for (std::size_t i = 0; i < used_; ++i) {
    double v = bvs_[i].Value();
    std::string s = "H[";
    if (std::isnan(v)) {
      s += "NaN";
    } else {
      // One decimal is all a two-digit bin needs, and it hides the rounding of the product in
      // Value: (12, -5) prints as 1.2e-05.
      std::snprintf(num, sizeof num, "%3.1e", v);
      s += num;
    }
    s += "]=";
    s += std::to_string(bvs_[i].count);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Bin> Histogram::Bins() const {
  std::lock_guard lock(mu_);
  return std::vector<Bin>(bvs_.get(), bvs_.get() + used_);
}

std::size_t Histogram::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t Histogram::Allocated() const {
  std::lock_guard lock(mu_);
  return allocd_;
}

}  // namespace loglinear
