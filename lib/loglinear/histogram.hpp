// Histogram: counts real numbers in log-linear bins.
//
// A bin is a value's two most significant decimal digits, with the value's sign, and its decimal
// exponent: 1.2e-05 and 1.29e-05 share the bin (12, -5). Every decade holds 90 bins per sign, so
// the memory a histogram needs depends on the spread of the values, not on how many were recorded.
// Two special bins exist: the zero bin (val 0, exp 0) holds zeros and values below 1e-128; the NaN
// bin (val -1, exp 0) holds NaN, the infinities and values of 1e128 and above.
//
// Every operation takes the histogram's own lock, so one histogram may be used from many threads.
// The external form of a histogram is the list DecStrings gives, such as {"H[1.2e-05]=3"}.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loglinear {

// One bin and its count, as Bins() reports it.
struct Bin {
  std::uint64_t count = 0;
  std::int8_t val = 0;  // 10..99, -99..-10; 0 in the zero bin; -1 in the NaN bin
  std::int8_t exp = 0;  // decimal exponent; 0 in the zero and NaN bins

  // The value the bin stands for: NaN for the NaN bin, 0 for the zero bin, else val/10 * 10^exp.
  double Value() const;
  friend bool operator==(const Bin&, const Bin&) = default;
};

// The bin a double falls into (count 0).
Bin BinOf(double d);
// The bin of i * 10^scale (count 0). Digits below the second significant one are cut, not rounded.
Bin BinOfIntScale(std::int64_t i, int scale);

class Histogram {
 public:
  // An empty histogram: 100 free bin slots, no bins in use.
  Histogram();
  static Histogram New() { return Histogram(); }

  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;
  // Moves are for handing over a fresh copy; the histogram moved from must not be in use by
  // another thread, and is left empty.
  Histogram(Histogram&& other) noexcept;
  Histogram& operator=(Histogram&& other) noexcept;
  ~Histogram();

  // Adds one to the bin of v.
  void RecordValue(double v) { RecordValues(v, 1); }
  // Adds `count` to the bin of v. A sum beyond 2^64-1 stays at 2^64-1. A negative count takes
  // values away: the bin's count drops by |count| but not below zero, and a bin that is not in use
  // is left absent (removing what was never recorded changes nothing).
  void RecordValues(double v, std::int64_t count);
  // Records a duration in nanoseconds as seconds.
  void RecordDuration(std::int64_t nanoseconds) { RecordIntScale(nanoseconds, -9); }
  // Records i * 10^scale once.
  void RecordIntScale(std::int64_t i, int scale) { RecordIntScales(i, scale, 1); }
  // Records i * 10^scale `count` times (negative counts as in RecordValues).
  void RecordIntScales(std::int64_t i, int scale, std::int64_t count);

  // Drops every bin: the histogram is as New leaves it.
  void FullReset();
  // An independent copy.
  Histogram Copy() const;
  // Copy, then FullReset of this histogram. The two steps lock separately: a value recorded by
  // another thread between them is in neither. Callers that need the pair to be atomic hold a lock
  // of their own around both recording and this call.
  Histogram CopyAndReset();

  // One text per bin in use, in bin order: "H[" + the value as "%3.1e" ("NaN" for the NaN bin) +
  // "]=" + the count, e.g. "H[1.2e-05]=3", "H[0.0e+00]=1", "H[NaN]=2".
  std::vector<std::string> DecStrings() const;

  // The bins in use, in order: by magnitude (zero bin first, then by exponent and digits; the NaN
  // bin between 0.99 and 1.0); of a negative and a positive bin of the same magnitude the negative
  // one comes first.
  std::vector<Bin> Bins() const;
  // Number of bins in use and number of slots allocated.
  std::size_t Used() const;
  std::size_t Allocated() const;

 private:
  using LookupRow = std::array<std::uint16_t, 256>;
  struct NoSlots {};
  explicit Histogram(NoSlots) {}  // for Copy, which brings its own slots

  // Position of b in the slots when in use (found = true), else where it belongs. Lock held.
  std::size_t InternalFind(const Bin& b, bool& found) const;
  // Adds `count` to bin b, creating it when needed. Takes the lock.
  void InsertBin(const Bin& b, std::int64_t count);
  void ResetLocked();

  std::unique_ptr<Bin[]> bvs_;
  std::uint16_t used_ = 0;
  std::uint16_t allocd_ = 0;
  // lookup_[exp as unsigned byte][val as unsigned byte] = slot position + 1, 0 when not in use.
  std::array<std::unique_ptr<LookupRow>, 256> lookup_;
  mutable std::mutex mu_;
};

}  // namespace loglinear
