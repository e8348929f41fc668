// Log levels: a smaller number is more severe; an entry is written when the threshold is at least
// its level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glimpsor::logger {

using Lvl = unsigned;

inline constexpr Lvl LvlNone = 0;
inline constexpr Lvl LvlFatal = 1;
inline constexpr Lvl LvlError = 2;
inline constexpr Lvl LvlWarn = 3;
inline constexpr Lvl LvlInfo = 4;
inline constexpr Lvl LvlDebug = 5;

inline constexpr std::int64_t MB = 1048576;  // unit of the log size setting
inline constexpr std::size_t LogChanLen = 4096;

// "NONE" … "DEBUG"; "UNKNOWN" for any other number.
std::string LevelString(Lvl l);
// The level named `name` in any letter case; INFO for anything else.
Lvl GetLevel(std::string_view name);

}  // namespace glimpsor::logger
