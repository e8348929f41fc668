// TProtocol: the operations that write and read Thrift values on a transport.
//
// Every operation returns nullptr on success or the error; read operations deliver their results
// through reference parameters, which hold unspecified values after a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/thrift/exception.hpp"
#include "lib/thrift/transport.hpp"
#include "lib/thrift/types.hpp"

namespace thrift {

// The nesting depth Skip allows by default.
inline constexpr int DEFAULT_RECURSION_DEPTH = 64;

class TProtocol {
 public:
  virtual ~TProtocol() = default;

  virtual TErr WriteMessageBegin(std::string_view name, TMessageType type, std::int32_t seq_id) = 0;
  virtual TErr WriteMessageEnd() = 0;
  virtual TErr WriteStructBegin(std::string_view name) = 0;
  virtual TErr WriteStructEnd() = 0;
  virtual TErr WriteFieldBegin(std::string_view name, TType type, std::int16_t id) = 0;
  virtual TErr WriteFieldEnd() = 0;
  virtual TErr WriteFieldStop() = 0;
  virtual TErr WriteMapBegin(TType key_type, TType value_type, int size) = 0;
  virtual TErr WriteMapEnd() = 0;
  virtual TErr WriteListBegin(TType elem_type, int size) = 0;
  virtual TErr WriteListEnd() = 0;
  virtual TErr WriteSetBegin(TType elem_type, int size) = 0;
  virtual TErr WriteSetEnd() = 0;
  virtual TErr WriteBool(bool value) = 0;
  virtual TErr WriteByte(std::int8_t value) = 0;
  virtual TErr WriteI16(std::int16_t value) = 0;
  virtual TErr WriteI32(std::int32_t value) = 0;
  virtual TErr WriteI64(std::int64_t value) = 0;
  virtual TErr WriteDouble(double value) = 0;
  virtual TErr WriteString(std::string_view value) = 0;
  virtual TErr WriteBinary(std::span<const std::uint8_t> value) = 0;

  virtual TErr ReadMessageBegin(std::string& name, TMessageType& type, std::int32_t& seq_id) = 0;
  virtual TErr ReadMessageEnd() = 0;
  virtual TErr ReadStructBegin(std::string& name) = 0;
  virtual TErr ReadStructEnd() = 0;
  virtual TErr ReadFieldBegin(std::string& name, TType& type, std::int16_t& id) = 0;
  virtual TErr ReadFieldEnd() = 0;
  virtual TErr ReadMapBegin(TType& key_type, TType& value_type, int& size) = 0;
  virtual TErr ReadMapEnd() = 0;
  virtual TErr ReadListBegin(TType& elem_type, int& size) = 0;
  virtual TErr ReadListEnd() = 0;
  virtual TErr ReadSetBegin(TType& elem_type, int& size) = 0;
  virtual TErr ReadSetEnd() = 0;
  virtual TErr ReadBool(bool& value) = 0;
  virtual TErr ReadByte(std::int8_t& value) = 0;
  virtual TErr ReadI16(std::int16_t& value) = 0;
  virtual TErr ReadI32(std::int32_t& value) = 0;
  virtual TErr ReadI64(std::int64_t& value) = 0;
  virtual TErr ReadDouble(double& value) = 0;
  virtual TErr ReadString(std::string& value) = 0;
  virtual TErr ReadBinary(Bytes& value) = 0;

  // Reads and discards one value of `type`, nested at most DEFAULT_RECURSION_DEPTH levels.
  virtual TErr Skip(TType type) = 0;
  virtual TErr Flush() = 0;
  virtual std::shared_ptr<TTransport> Transport() const = 0;
};

// Reads and discards one value of `type`. The value itself counts as one level: a depth of 0 or
// less fails with DEPTH_LIMIT "Depth limit exceeded", nested values are skipped with one level
// less. Unknown type ids read nothing and succeed. The first failure ends the skip.
TErr Skip(TProtocol& p, TType type, int max_depth);

}  // namespace thrift
