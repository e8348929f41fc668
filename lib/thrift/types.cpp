/*
 * Maps each known type identifier to a fixed upper-case name; the returned view refers to a string
 * literal, so it stays valid after the call.
 */
#include "lib/thrift/types.hpp"

namespace thrift {

std::string_view String(TType t) {
  switch (t) {
    case TType::STOP:
      return "STOP";
    case TType::VOID:
      return "VOID";
    case TType::BOOL:
      return "BOOL";
    case TType::BYTE:
      return "BYTE";
    case TType::DOUBLE:
      return "DOUBLE";
    case TType::I16:
      return "I16";
    case TType::I32:
      return "I32";
    case TType::I64:
      return "I64";
    case TType::STRING:
      return "STRING";
    case TType::STRUCT:
      return "STRUCT";
    case TType::MAP:
      return "MAP";
    case TType::SET:
      return "SET";
    case TType::LIST:
      return "LIST";
    case TType::UTF8:
      return "UTF8";
    case TType::UTF16:
      return "UTF16";
  }
  // With no default case, an unnamed value such as 5 leaves the switch and ends here.
  return "Unknown";
}

}  // namespace thrift
