// Duration text: the form settings are written in ("1m30s", "250ms", "1.5h") and the form
// latencies are logged in ("12.5ms", "850µs", "2h0m0s").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Parses one or more decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
// "ms", "s", "m", "h"), the whole optionally signed. A lone "0" is zero. Anything else, including a
// number without a unit or a value beyond the 64-bit nanosecond range, is nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats like "72h3m0.5s", "1.5s", "12.5ms", "850µs", "7ns", "0s": hours and minutes only when
// non-zero above a second, a fraction without trailing zeros, the smallest unit that keeps a
// sub-second value at or above 1.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace core
