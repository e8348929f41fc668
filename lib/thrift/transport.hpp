// Transports: where a protocol reads and writes its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "lib/thrift/exception.hpp"

namespace thrift {

using Bytes = std::vector<std::uint8_t>;

// The outcome of a read or write: the number of bytes moved and the failure, if any. A read may
// return bytes together with ErrEOF.
struct IOResult {
  std::size_t n = 0;
  TErr err;
};

// RemainingBytes of a transport that cannot tell how much input is left.
inline constexpr std::uint64_t kUnknownRemaining = std::numeric_limits<std::uint64_t>::max();

class TTransport {
 public:
  virtual ~TTransport() = default;
  virtual TErr Open() = 0;
  virtual TErr Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual TErr Flush() = 0;
  // Reads up to buf.size() bytes; ErrEOF when no input is left.
  virtual IOResult Read(std::span<std::uint8_t> buf) = 0;
  virtual IOResult Write(std::span<const std::uint8_t> buf) = 0;
  // The number of bytes that can still be read, or kUnknownRemaining.
  virtual std::uint64_t RemainingBytes() const = 0;
};

// The byte-level operations a protocol needs.
class TRichTransport {
 public:
  virtual ~TRichTransport() = default;
  virtual TErr Flush() = 0;
  virtual IOResult Read(std::span<std::uint8_t> buf) = 0;
  virtual TErr ReadByte(std::uint8_t& out) = 0;
  virtual std::uint64_t RemainingBytes() const = 0;
  virtual IOResult Write(std::span<const std::uint8_t> buf) = 0;
  virtual TErr WriteByte(std::uint8_t b) = 0;
  virtual IOResult WriteString(std::string_view s) = 0;
};

// Supplies the byte-level operations for a plain transport it does not own.
class RichTransport : public TRichTransport {
 public:
  explicit RichTransport(TTransport& t) : t_(t) {}
  TErr Flush() override { return t_.Flush(); }
  IOResult Read(std::span<std::uint8_t> buf) override { return t_.Read(buf); }
  // A one-byte read; a byte returned together with ErrEOF counts as success.
  TErr ReadByte(std::uint8_t& out) override;
  std::uint64_t RemainingBytes() const override { return t_.RemainingBytes(); }
  IOResult Write(std::span<const std::uint8_t> buf) override { return t_.Write(buf); }
  TErr WriteByte(std::uint8_t b) override;
  IOResult WriteString(std::string_view s) override;

 private:
  TTransport& t_;
};

// A growable in-memory buffer: writes append, reads consume from the front. Writes never fail.
class TMemoryBuffer : public TTransport, public TRichTransport {
 public:
  TMemoryBuffer() = default;
  // Reserves room for `size` bytes up front.
  explicit TMemoryBuffer(std::size_t size) { buf_.reserve(size); }

  bool IsOpen() const override { return true; }
  TErr Open() override { return nullptr; }
  TErr Flush() override { return nullptr; }
  // Empties the buffer.
  TErr Close() override;

  IOResult Read(std::span<std::uint8_t> buf) override;
  TErr ReadByte(std::uint8_t& out) override;
  std::uint64_t RemainingBytes() const override { return buf_.size() - off_; }
  IOResult Write(std::span<const std::uint8_t> buf) override;
  TErr WriteByte(std::uint8_t b) override;
  IOResult WriteString(std::string_view s) override;

  // The unread bytes.
  std::span<const std::uint8_t> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  std::size_t Len() const { return buf_.size() - off_; }
  // The unread bytes as text (the buffer is left as it is).
  std::string String() const;
  void Reset() { Close(); }

 private:
  void Compact();

  thrift::Bytes buf_;
  std::size_t off_ = 0;
};

}  // namespace thrift
