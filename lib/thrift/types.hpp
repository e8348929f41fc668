// Thrift type identifiers and message types.
#pragma once

#include <cstdint>
#include <string_view>

namespace thrift {

// The one-byte type identifier that precedes every field and collection element on the wire. Any
// byte value can be held; only the named ones are known.
enum class TType : std::uint8_t {
  STOP = 0,
  VOID = 1,
  BOOL = 2,
  BYTE = 3,
  DOUBLE = 4,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  STRING = 11,
  STRUCT = 12,
  MAP = 13,
  SET = 14,
  LIST = 15,
  UTF8 = 16,
  UTF16 = 17,
};

// The type's name ("STOP", "I32", ...), "Unknown" for any other value.
std::string_view String(TType t);

// Message types of the message envelope (not used for spans).
using TMessageType = std::int32_t;
inline constexpr TMessageType INVALID_TMESSAGE_TYPE = 0;
inline constexpr TMessageType CALL = 1;
inline constexpr TMessageType REPLY = 2;
inline constexpr TMessageType EXCEPTION = 3;
inline constexpr TMessageType ONEWAY = 4;

}  // namespace thrift
