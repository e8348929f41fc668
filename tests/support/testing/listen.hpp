// What the loopback listener programs (glimpsor-rill-listen, glimpsor-trap-listen) share: a run
// that ends on SIGINT or SIGTERM, and what they received printed one item a line.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/signals.hpp"

namespace glimpsor::testing {

// Blocks the termination signals (SIGINT, SIGTERM) in the calling thread. Made before the program
// starts any thread (threads inherit the mask), it leaves the stop signals to PollUntilStopped
// alone.
class StopSignals {
 public:
  StopSignals() : set_(core::BlockTerminationSignals()) {}
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `poll` every 100 ms, and a last time once a stop signal has arrived; then returns.
  template <class Poll>
  void PollUntilStopped(Poll poll) const {
    const timespec every{0, 100'000'000};
    for (;;) {
      const int sig = sigtimedwait(&set_, nullptr, &every);
      poll();
      if (sig > 0) return;  // sigtimedwait returns only a signal of the set, or -1
    }
  }

 private:
  sigset_t set_;
};

// Appends `s` to `out`, control bytes and DEL as \xNN (compact JSON holds none of them, so log
// records and documents pass through unchanged), so that an item always stays on one line.
inline void AppendPrintable(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    } else {
      out += static_cast<char>(ch);
    }
  }
}

// Writes the lines `format` makes of the items from `printed` on to stdout in one go, and moves
// `printed` past them.
template <class Item, class Format>
void PrintFrom(const std::vector<Item>& items, std::size_t& printed, Format format) {
  std::string out;
  for (; printed < items.size(); ++printed)
    out += format(items[printed]);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace glimpsor::testing
