#include "lib/thrift/transport.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace thrift {

TErr RichTransport::ReadByte(std::uint8_t& out) {
  std::uint8_t b = 0;
  IOResult r = t_.Read({&b, 1});
  if (r.n == 1) {
    out = b;
    return nullptr;  // a byte delivered together with end of input is still a byte
  }
  return r.err ? r.err : ErrEOF();
}

TErr RichTransport::WriteByte(std::uint8_t b) {
  return t_.Write({&b, 1}).err;
}

IOResult RichTransport::WriteString(std::string_view s) {
  return t_.Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TErr TMemoryBuffer::Close() {
  buf_.clear();
  off_ = 0;
  return nullptr;
}

void TMemoryBuffer::Compact() {
  // Once everything is read the storage starts over, so a buffer used for writing and reading in
  // turns does not grow without bound.
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
}

IOResult TMemoryBuffer::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  std::size_t avail = buf_.size() - off_;
  if (avail == 0) return {0, ErrEOF()};
  std::size_t n = std::min(avail, buf.size());
  std::memcpy(buf.data(), buf_.data() + off_, n);
  off_ += n;
  Compact();
  return {n, nullptr};
}

TErr TMemoryBuffer::ReadByte(std::uint8_t& out) {
  if (off_ == buf_.size()) return ErrEOF();
  out = buf_[off_++];
  Compact();
  return nullptr;
}

IOResult TMemoryBuffer::Write(std::span<const std::uint8_t> buf) {
  buf_.insert(buf_.end(), buf.begin(), buf.end());
  return {buf.size(), nullptr};
}

TErr TMemoryBuffer::WriteByte(std::uint8_t b) {
  buf_.push_back(b);
  return nullptr;
}

IOResult TMemoryBuffer::WriteString(std::string_view s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
  return {s.size(), nullptr};
}

std::string TMemoryBuffer::String() const {
  return std::string(reinterpret_cast<const char*>(buf_.data() + off_), buf_.size() - off_);
}

}  // namespace thrift
