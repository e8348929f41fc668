// The Thrift binary reader over outside bytes: the first byte picks the value type to skip (or a
// whole message), the rest is the encoded data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/thrift/binary_protocol.hpp"
#include "lib/thrift/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  buf->Write(std::span<const std::uint8_t>(data + 1, size - 1));
  thrift::TBinaryProtocol p(buf, data[0] & 0x80, false);
  std::uint8_t pick = data[0] & 0x7f;
  if (pick == 0x7f) {
    std::string name;
    thrift::TMessageType type;
    std::int32_t seq = 0;
    if (p.ReadMessageBegin(name, type, seq)) return 0;
    p.Skip(thrift::TType::STRUCT);
    return 0;
  }
  // Unknown types included: the reader must refuse them, not misread them.
  p.Skip(static_cast<thrift::TType>(pick % 20));
  return 0;
}
