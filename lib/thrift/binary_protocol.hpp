// The Thrift binary protocol: fixed-width big-endian integers, length-prefixed strings, one type
// byte and a 16-bit id per field.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/thrift/protocol.hpp"

namespace thrift {

inline constexpr std::uint32_t VERSION_MASK = 0xffff0000;
inline constexpr std::uint32_t VERSION_1 = 0x80010000;

class TBinaryProtocol : public TProtocol {
 public:
  // `strict_read`: a message must start with a versioned header. `strict_write`: messages are
  // written with a versioned header. When `t` does not offer the byte-level operations itself, the
  // protocol wraps it.
  TBinaryProtocol(std::shared_ptr<TTransport> t, bool strict_read, bool strict_write);

  TErr WriteMessageBegin(std::string_view name, TMessageType type, std::int32_t seq_id) override;
  TErr WriteMessageEnd() override { return nullptr; }
  TErr WriteStructBegin(std::string_view) override { return nullptr; }
  TErr WriteStructEnd() override { return nullptr; }
  TErr WriteFieldBegin(std::string_view name, TType type, std::int16_t id) override;
  TErr WriteFieldEnd() override { return nullptr; }
  TErr WriteFieldStop() override;
  TErr WriteMapBegin(TType key_type, TType value_type, int size) override;
  TErr WriteMapEnd() override { return nullptr; }
  TErr WriteListBegin(TType elem_type, int size) override;
  TErr WriteListEnd() override { return nullptr; }
  TErr WriteSetBegin(TType elem_type, int size) override;
  TErr WriteSetEnd() override { return nullptr; }
  TErr WriteBool(bool value) override;
  TErr WriteByte(std::int8_t value) override;
  TErr WriteI16(std::int16_t value) override;
  TErr WriteI32(std::int32_t value) override;
  TErr WriteI64(std::int64_t value) override;
  TErr WriteDouble(double value) override;
  // A length above 2147483647 cannot be encoded and fails with INVALID_DATA.
  TErr WriteString(std::string_view value) override;
  TErr WriteBinary(std::span<const std::uint8_t> value) override;

  TErr ReadMessageBegin(std::string& name, TMessageType& type, std::int32_t& seq_id) override;
  TErr ReadMessageEnd() override { return nullptr; }
  TErr ReadStructBegin(std::string& name) override;
  TErr ReadStructEnd() override { return nullptr; }
  TErr ReadFieldBegin(std::string& name, TType& type, std::int16_t& id) override;
  TErr ReadFieldEnd() override { return nullptr; }
  TErr ReadMapBegin(TType& key_type, TType& value_type, int& size) override;
  TErr ReadMapEnd() override { return nullptr; }
  TErr ReadListBegin(TType& elem_type, int& size) override;
  TErr ReadListEnd() override { return nullptr; }
  TErr ReadSetBegin(TType& elem_type, int& size) override;
  TErr ReadSetEnd() override { return nullptr; }
  TErr ReadBool(bool& value) override;
  TErr ReadByte(std::int8_t& value) override;
  TErr ReadI16(std::int16_t& value) override;
  TErr ReadI32(std::int32_t& value) override;
  TErr ReadI64(std::int64_t& value) override;
  TErr ReadDouble(double& value) override;
  // Lengths that are negative or beyond the transport's remaining bytes fail with INVALID_DATA
  // "Invalid data length" before anything is allocated or read.
  TErr ReadString(std::string& value) override;
  TErr ReadBinary(Bytes& value) override;

  TErr Skip(TType type) override { return thrift::Skip(*this, type, DEFAULT_RECURSION_DEPTH); }
  TErr Flush() override;
  std::shared_ptr<TTransport> Transport() const override { return orig_transport_; }

 private:
  TErr ReadAll(std::span<std::uint8_t> buf);
  TErr ReadStringBody(std::int32_t size, std::string& value);
  TErr WriteBytes(const std::uint8_t* p, std::size_t n);
  TErr WriteTypeByte(TType t);

  std::shared_ptr<TTransport> orig_transport_;
  std::unique_ptr<TRichTransport> owned_rich_;  // the wrapper, when `orig_transport_` is not rich
  TRichTransport* trans_;
  bool strict_read_;
  bool strict_write_;
  std::array<std::uint8_t, 64> buffer_{};
};

}  // namespace thrift
