// Duration text: the form settings are written in ("1m30s", "250ms", "1.5h") and the form
// latencies are logged in ("12.5ms", "850µs", "2h0m0s"); and the clock's time as text.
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

// The current UTC time, to the second, written with the strftime `format` (at most 63 bytes of
// text). The text changes once a second, so each thread makes it at most once a second for each
// of the few formats it asks for: gmtime_r takes a process-wide lock, which every log line and
// every answer would otherwise take.
std::string UtcNowText(std::string_view format);

}  // namespace core
