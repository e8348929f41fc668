/*
 * Consumes one value of a given type so that a reader can pass over fields it does not know.
 * Scalars and strings are read into locals and dropped; containers and structs recurse through the
 * same TProtocol calls a real reader would make, leaving the input just after the value.
 */
#include "lib/thrift/protocol.hpp"

namespace thrift {

TErr Skip(TProtocol& p, TType type, int max_depth) {
  // Scalars count as a level too: with max_depth 1 an empty list succeeds, but a list holding one
  // I32 fails, because its element is skipped at depth 0. The limit bounds the recursion on deeply
  // nested input.
  if (max_depth <= 0) {
    return NewTProtocolExceptionWithType(DEPTH_LIMIT, NewError("Depth limit exceeded"));
  }
  switch (type) {
    case TType::BOOL: {
      bool v;
      return p.ReadBool(v);
    }
    case TType::BYTE: {
      std::int8_t v;
      return p.ReadByte(v);
    }
    case TType::I16: {
      std::int16_t v;
      return p.ReadI16(v);
    }
    case TType::I32: {
      std::int32_t v;
      return p.ReadI32(v);
    }
    case TType::I64: {
      std::int64_t v;
      return p.ReadI64(v);
    }
    case TType::DOUBLE: {
      double v;
      return p.ReadDouble(v);
    }
    case TType::STRING: {
      std::string v;
      return p.ReadString(v);
    }
    case TType::STRUCT: {
      std::string name;
      if (TErr err = p.ReadStructBegin(name)) return err;
      for (;;) {
        TType field_type;
        std::int16_t id;
        if (TErr err = p.ReadFieldBegin(name, field_type, id)) return err;
        // A struct carries no field count, so STOP is its only end. It has no value and no
        // matching ReadFieldEnd.
        if (field_type == TType::STOP) break;
        if (TErr err = Skip(p, field_type, max_depth - 1)) return err;
        if (TErr err = p.ReadFieldEnd()) return err;
      }
      return p.ReadStructEnd();
    }
    case TType::MAP: {
      TType key_type, value_type;
      int size;
      if (TErr err = p.ReadMapBegin(key_type, value_type, size)) return err;
      for (int i = 0; i < size; ++i) {
        // Key and value alternate on the wire, so the two skips must stay in this order.
        if (TErr err = Skip(p, key_type, max_depth - 1)) return err;
        if (TErr err = Skip(p, value_type, max_depth - 1)) return err;
      }
      return p.ReadMapEnd();
    }
    case TType::SET: {
      TType elem_type;
      int size;
      if (TErr err = p.ReadSetBegin(elem_type, size)) return err;
      for (int i = 0; i < size; ++i) {
        if (TErr err = Skip(p, elem_type, max_depth - 1)) return err;
      }
      return p.ReadSetEnd();
    }
    case TType::LIST: {
      TType elem_type;
      int size;
      if (TErr err = p.ReadListBegin(elem_type, size)) return err;
      for (int i = 0; i < size; ++i) {
        if (TErr err = Skip(p, elem_type, max_depth - 1)) return err;
      }
      return p.ReadListEnd();
    }
    // The width of an unlisted type is unknown, so there is no way to find where its value ends;
    // the skip fails with INVALID_DATA and reads nothing. STOP is refused here as well.
    default:
      return NewTProtocolExceptionWithType(
          INVALID_DATA,
          NewError("unknown data type " + std::to_string(static_cast<unsigned>(type))));
  }
}

}  // namespace thrift
