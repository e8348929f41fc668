/*
 * Encodes Thrift values as big-endian bytes on a transport and decodes them again. The Begin
 * methods write or read small headers, and values follow through the scalar and string methods;
 * struct names, field names and end markers take no space. Multi-byte reads go through ReadAll,
 * which turns short input into errors, and transport errors are converted to protocol exceptions
 * on the way out. Integers and short strings share buffer_ as scratch space for both directions,
 * so calls on one object must not overlap.
 */
#include "lib/thrift/binary_protocol.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace thrift {
namespace {

// Lengths travel as a signed 32-bit integer, so this is the largest one that can be encoded.
constexpr std::int32_t kMaxLength = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kReadChunk = 32768;

// True for the types that can appear on the wire as a field, key, value or element.
bool KnownType(TType t) {
  switch (t) {
    case TType::BOOL:
    case TType::BYTE:
    case TType::DOUBLE:
    case TType::I16:
    case TType::I32:
    case TType::I64:
    case TType::STRING:
    case TType::STRUCT:
    case TType::MAP:
    case TType::SET:
    case TType::LIST:
      return true;
    // STOP lands here too, so ReadFieldBegin has to test for it before asking KnownType.
    default:
      return false;
  }
}

TErr UnknownType(TType t) {
  return NewTProtocolExceptionWithType(
      INVALID_DATA, NewError("unknown data type " + std::to_string(static_cast<unsigned>(t))));
}

TErr InvalidDataLength() {
  return NewTProtocolExceptionWithType(INVALID_DATA, NewError("Invalid data length"));
}

template <class U>
void PutBig(std::uint8_t* p, U v) {
  // The most significant byte goes first: for a 16-bit 0x0102, i = 0 shifts by 8 and stores 01,
  // then i = 1 shifts by 0 and stores 02. Callers pass unsigned values, so negative numbers are
  // written as their two's complement bits.
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
  }
}

template <class U>
U GetBig(const std::uint8_t* p) {
  U v = 0;
  // Each step moves the earlier bytes up and adds the next one below: 01 02 gives 0x01, then
  // 0x0102.
  for (std::size_t i = 0; i < sizeof(U); ++i)
    v = static_cast<U>((v << 8) | p[i]);
  return v;
}

}  // namespace

TBinaryProtocol::TBinaryProtocol(std::shared_ptr<TTransport> t, bool strict_read, bool strict_write)
    : orig_transport_(std::move(t)), strict_read_(strict_read), strict_write_(strict_write) {
  // A transport that already offers the byte-level operations is used directly. Otherwise the
  // wrapper refers to *orig_transport_, which this object keeps alive; orig_transport_ is declared
  // before owned_rich_ and so is destroyed after it.
  if (auto* rich = dynamic_cast<TRichTransport*>(orig_transport_.get())) {
    trans_ = rich;
  } else {
    owned_rich_ = std::make_unique<RichTransport>(*orig_transport_);
    trans_ = owned_rich_.get();
  }
}

TErr TBinaryProtocol::WriteBytes(const std::uint8_t* p, std::size_t n) {
  return NewTProtocolException(trans_->Write({p, n}).err);
}

TErr TBinaryProtocol::WriteTypeByte(TType t) {
  return NewTProtocolException(trans_->WriteByte(static_cast<std::uint8_t>(t)));
}

TErr TBinaryProtocol::WriteMessageBegin(std::string_view name, TMessageType type,
                                        std::int32_t seq_id) {
  // The strict form is version word, name, sequence id; the other is name, type byte, sequence id.
  // VERSION_1 has the top bit set, so type 1 gives 0x80010001, a negative int32. ReadMessageBegin
  // relies on that sign to tell a version word from a name length.
  if (strict_write_) {
    auto version = static_cast<std::int32_t>(VERSION_1 | static_cast<std::uint32_t>(type));
    if (TErr err = WriteI32(version)) return err;
    if (TErr err = WriteString(name)) return err;
    return WriteI32(seq_id);
  }
  if (TErr err = WriteString(name)) return err;
  if (TErr err = WriteByte(static_cast<std::int8_t>(type))) return err;
  return WriteI32(seq_id);
}

TErr TBinaryProtocol::WriteFieldBegin(std::string_view, TType type, std::int16_t id) {
  // Three bytes, with the field name dropped: the type, then the id, so id 258 ends in 01 02.
  std::uint8_t b[3];
  b[0] = static_cast<std::uint8_t>(type);
  PutBig(b + 1, static_cast<std::uint16_t>(id));
  return WriteBytes(b, sizeof b);
}

TErr TBinaryProtocol::WriteFieldStop() {
  return WriteTypeByte(TType::STOP);
}

TErr TBinaryProtocol::WriteMapBegin(TType key_type, TType value_type, int size) {
  // Both type bytes and the count are written even for an empty map, and ReadMapBegin expects all
  // six bytes.
  std::uint8_t b[6];
  b[0] = static_cast<std::uint8_t>(key_type);
  b[1] = static_cast<std::uint8_t>(value_type);
  PutBig(b + 2, static_cast<std::uint32_t>(size));
  return WriteBytes(b, sizeof b);
}

TErr TBinaryProtocol::WriteListBegin(TType elem_type, int size) {
  std::uint8_t b[5];
  b[0] = static_cast<std::uint8_t>(elem_type);
  PutBig(b + 1, static_cast<std::uint32_t>(size));
  return WriteBytes(b, sizeof b);
}

TErr TBinaryProtocol::WriteSetBegin(TType elem_type, int size) {
  return WriteListBegin(elem_type, size);
}

TErr TBinaryProtocol::WriteBool(bool value) {
  return WriteByte(value ? 1 : 0);
}

TErr TBinaryProtocol::WriteByte(std::int8_t value) {
  return NewTProtocolException(trans_->WriteByte(static_cast<std::uint8_t>(value)));
}

TErr TBinaryProtocol::WriteI16(std::int16_t value) {
  PutBig(buffer_.data(), static_cast<std::uint16_t>(value));
  return WriteBytes(buffer_.data(), 2);
}

TErr TBinaryProtocol::WriteI32(std::int32_t value) {
  PutBig(buffer_.data(), static_cast<std::uint32_t>(value));
  return WriteBytes(buffer_.data(), 4);
}

TErr TBinaryProtocol::WriteI64(std::int64_t value) {
  PutBig(buffer_.data(), static_cast<std::uint64_t>(value));
  return WriteBytes(buffer_.data(), 8);
}

TErr TBinaryProtocol::WriteDouble(double value) {
  // The bit pattern is sent, not a converted number: 1.0 is 0x3FF0000000000000 and starts with the
  // bytes 3F F0.
  return WriteI64(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(value)));
}

TErr TBinaryProtocol::WriteString(std::string_view value) {
  // Checked before the cast below, which would turn a larger size into a wrong or negative length.
  // "abc" is written as 00 00 00 03 followed by its three bytes.
  if (value.size() > static_cast<std::size_t>(kMaxLength)) return InvalidDataLength();
  if (TErr err = WriteI32(static_cast<std::int32_t>(value.size()))) return err;
  return NewTProtocolException(trans_->WriteString(value).err);
}

TErr TBinaryProtocol::WriteBinary(std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(kMaxLength)) return InvalidDataLength();
  if (TErr err = WriteI32(static_cast<std::int32_t>(value.size()))) return err;
  return WriteBytes(value.data(), value.size());
}

TErr TBinaryProtocol::Flush() {
  return NewTProtocolException(trans_->Flush());
}

TErr TBinaryProtocol::ReadAll(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // A transport may deliver fewer bytes than asked, so the loop continues with the unfilled rest.
  // An empty span succeeds without touching the transport.
  while (got < buf.size()) {
    IOResult r = trans_->Read(buf.subspan(got));
    got += r.n;
    if (got == buf.size()) break;  // complete, even when end of input came with the last bytes
    // End of input is plain EOF only when nothing was read. For a 4-byte value, EOF after 0 bytes
    // stays "EOF", but after 2 bytes it becomes "unexpected EOF"; other errors keep their message.
    // The test compares pointers, so it recognises just the shared ErrEOF object.
    if (r.err) {
      return NewTProtocolException(got == 0 || r.err != ErrEOF() ? r.err : ErrUnexpectedEOF());
    }
    // No bytes and no error counts as end of input; without this the loop could spin forever.
    if (r.n == 0) return NewTProtocolException(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
  }
  return nullptr;
}

TErr TBinaryProtocol::ReadMessageBegin(std::string& name, TMessageType& type,
                                       std::int32_t& seq_id) {
  std::int32_t size;
  if (TErr err = ReadI32(size)) return err;
  // A negative first word is a version header; zero or more is the length of the name in the
  // unversioned form.
  if (size < 0) {
    auto word = static_cast<std::uint32_t>(size);
    // The upper 16 bits must equal the version and the lowest 8 carry the message type: 0x80010002
    // passes and gives type 2.
    if ((word & VERSION_MASK) != VERSION_1) {
      return NewTProtocolExceptionWithType(BAD_VERSION,
                                           NewError("Bad version in ReadMessageBegin"));
    }
    type = static_cast<TMessageType>(word & 0xff);
    if (TErr err = ReadString(name)) return err;
    return ReadI32(seq_id);
  }
  if (strict_read_) {
    return NewTProtocolExceptionWithType(BAD_VERSION,
                                         NewError("Missing version in ReadMessageBegin"));
  }
  // The length has already been consumed as the first word, so only the body is read here;
  // ReadString would take the next four bytes for another length.
  if (TErr err = ReadStringBody(size, name)) return err;
  std::int8_t t;
  if (TErr err = ReadByte(t)) return err;
  type = t;  // NOLINT(bugprone-signed-char-misuse): the wire's signed byte, sign kept
  return ReadI32(seq_id);
}

TErr TBinaryProtocol::ReadStructBegin(std::string& name) {
  name.clear();
  return nullptr;
}

TErr TBinaryProtocol::ReadFieldBegin(std::string& name, TType& type, std::int16_t& id) {
  name.clear();
  id = 0;
  std::int8_t t;
  if (TErr err = ReadByte(t)) return err;
  // Going through uint8_t prevents sign extension: byte 0xFF is converted from 255, not from -1.
  type = static_cast<TType>(static_cast<std::uint8_t>(t));
  // STOP has no id after it. Reading one would eat two bytes that belong to whatever follows the
  // struct, so id stays 0.
  if (type == TType::STOP) return nullptr;
  if (!KnownType(type)) return UnknownType(type);
  return ReadI16(id);
}

TErr TBinaryProtocol::ReadMapBegin(TType& key_type, TType& value_type, int& size) {
  std::int8_t k, v;
  if (TErr err = ReadByte(k)) return err;
  if (TErr err = ReadByte(v)) return err;
  key_type = static_cast<TType>(static_cast<std::uint8_t>(k));
  value_type = static_cast<TType>(static_cast<std::uint8_t>(v));
  // Types are checked even when the count turns out to be 0, so an empty map with an unknown type
  // id is still an error.
  if (!KnownType(key_type)) return UnknownType(key_type);
  if (!KnownType(value_type)) return UnknownType(value_type);
  std::int32_t n;
  if (TErr err = ReadI32(n)) return err;
  // Every key and every value takes at least one byte: a count the input cannot hold is false.
  if (n < 0 || 2 * static_cast<std::uint64_t>(n) > trans_->RemainingBytes()) {
    return InvalidDataLength();
  }
  // The count is widened to 64 bits before doubling, so it cannot overflow. With 5 bytes
  // remaining, a count of 3 needs at least 6 and is refused, while 2 is accepted.
  size = n;
  return nullptr;
}

TErr TBinaryProtocol::ReadListBegin(TType& elem_type, int& size) {
  std::int8_t e;
  if (TErr err = ReadByte(e)) return err;
  elem_type = static_cast<TType>(static_cast<std::uint8_t>(e));
  if (!KnownType(elem_type)) return UnknownType(elem_type);
  std::int32_t n;
  if (TErr err = ReadI32(n)) return err;
  // Every element takes at least one byte: a count the input cannot hold is false.
  if (n < 0 || static_cast<std::uint64_t>(n) > trans_->RemainingBytes()) {
    return InvalidDataLength();
  }
  size = n;
  return nullptr;
}

TErr TBinaryProtocol::ReadSetBegin(TType& elem_type, int& size) {
  return ReadListBegin(elem_type, size);
}

TErr TBinaryProtocol::ReadBool(bool& value) {
  std::int8_t b;
  TErr err = ReadByte(b);
  // Only the byte 1 is true; other values read as false without an error.
  value = b == 1;
  return err;
}

TErr TBinaryProtocol::ReadByte(std::int8_t& value) {
  std::uint8_t b = 0;
  TErr err = trans_->ReadByte(b);
  value = static_cast<std::int8_t>(b);
  return NewTProtocolException(err);
}

TErr TBinaryProtocol::ReadI16(std::int16_t& value) {
  TErr err = ReadAll({buffer_.data(), 2});
  // Decoding also runs after a failed read, when the buffer may hold old bytes, so callers must
  // check the error before using the value. The wider integer and double reads work the same way.
  value = static_cast<std::int16_t>(GetBig<std::uint16_t>(buffer_.data()));
  return err;
}

TErr TBinaryProtocol::ReadI32(std::int32_t& value) {
  TErr err = ReadAll({buffer_.data(), 4});
  value = static_cast<std::int32_t>(GetBig<std::uint32_t>(buffer_.data()));
  return err;
}

TErr TBinaryProtocol::ReadI64(std::int64_t& value) {
  TErr err = ReadAll({buffer_.data(), 8});
  value = static_cast<std::int64_t>(GetBig<std::uint64_t>(buffer_.data()));
  return err;
}

TErr TBinaryProtocol::ReadDouble(double& value) {
  TErr err = ReadAll({buffer_.data(), 8});
  value = std::bit_cast<double>(GetBig<std::uint64_t>(buffer_.data()));
  return err;
}

TErr TBinaryProtocol::ReadString(std::string& value) {
  std::int32_t size;
  if (TErr err = ReadI32(size)) return err;
  return ReadStringBody(size, value);
}

TErr TBinaryProtocol::ReadStringBody(std::int32_t size, std::string& value) {
  value.clear();
  if (size < 0 || static_cast<std::uint64_t>(size) > trans_->RemainingBytes()) {
    return InvalidDataLength();
  }
  auto n = static_cast<std::size_t>(size);
  // Up to 64 bytes fit in buffer_ and need no temporary string. A size of 0 also comes this way
  // and gives an empty string without a read.
  if (n <= buffer_.size()) {
    TErr err = ReadAll({buffer_.data(), n});
    value.assign(reinterpret_cast<const char*>(buffer_.data()), n);
    return err;
  }
  // Longer texts are read in pieces, so a length that the transport cannot vouch for does not
  // make us allocate it all before the bytes have arrived.
  std::string piece;
  while (n > 0) {
    // A length of 70000 is read as 32768, 32768 and 4464 bytes. A failure midway leaves the
    // earlier pieces in value.
    std::size_t want = std::min(n, kReadChunk);
    piece.resize(want);
    if (TErr err = ReadAll({reinterpret_cast<std::uint8_t*>(piece.data()), want})) return err;
    value += piece;
    n -= want;
  }
  return nullptr;
}

TErr TBinaryProtocol::ReadBinary(Bytes& value) {
  value.clear();
  std::int32_t size;
  if (TErr err = ReadI32(size)) return err;
  if (size < 0 || static_cast<std::uint64_t>(size) > trans_->RemainingBytes()) {
    return InvalidDataLength();
  }
  // The full size is allocated at once, after the check against the remaining bytes, and ReadAll
  // then fills it in place.
  value.resize(static_cast<std::size_t>(size));
  return ReadAll(value);
}

}  // namespace thrift
