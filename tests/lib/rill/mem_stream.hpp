// An in-memory Stream for byte-level tests of the framing primitives: records every write as a
// separate chunk, serves reads from a prepared input in small pieces, and can be told to fail
// or to accept only part of a write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/rill/conn.hpp"

namespace rill_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v)
    out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
inline Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

class MemStream : public rill::Stream {
 public:
  // Every write call, in order.
  std::vector<Bytes> writes;
  // Input served to reads, at most `read_chunk` bytes per call.
  Bytes input;
  std::size_t read_pos = 0;
  std::size_t read_chunk = 3;
  // The write with this index (0-based) fails with "boom" and accepts nothing.
  std::optional<std::size_t> fail_write;
  // The write with this index accepts one byte less than asked, without an error.
  std::optional<std::size_t> short_write;

  Bytes Out() const {
    Bytes out;
    for (const auto& w : writes)
      out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  rill::IoResult Write(const std::uint8_t* data, std::size_t len) override {
    std::size_t index = calls_++;
    if (fail_write && *fail_write == index) return {0, std::string("boom")};
    std::size_t n = (short_write && *short_write == index && len > 0) ? len - 1 : len;
    writes.emplace_back(data, data + n);
    return {n, std::nullopt};
  }

  rill::IoResult Read(std::uint8_t* buf, std::size_t len) override {
    if (read_pos >= input.size()) return {0, std::string("EOF")};
    std::size_t n = std::min({len, read_chunk, input.size() - read_pos});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(read_pos), n, buf);
    read_pos += n;
    return {n, std::nullopt};
  }

 private:
  std::size_t calls_ = 0;
};

}  // namespace rill_test
