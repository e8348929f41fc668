// The broker's bytes as the client decodes them, from an in-memory stream: the first input byte
// picks the decoder (message record, authentication answer, status reply), the rest is what the
// broker sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/rill/proto.hpp"

namespace {

// Reads come from the input, in pieces of at most 7 bytes so that short reads are exercised;
// writes are accepted and dropped.
class MemStream : public rill::Stream {
 public:
  MemStream(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  rill::IoResult Write(const std::uint8_t*, std::size_t len) override { return {len, {}}; }
  rill::IoResult Read(std::uint8_t* buf, std::size_t len) override {
    if (off_ >= n_) return {0, std::string("EOF")};
    std::size_t k = std::min({len, n_ - off_, std::size_t{7}});
    std::memcpy(buf, d_ + off_, k);
    off_ += k;
    return {k, {}};
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  MemStream s(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      rill::Message m;
      rill::ReadMsg(s, m);
      break;
    }
    case 1: {
      rill::AuthCreds creds{"glimpsor", "q", "mem", "secret"};
      rill::RouteKey key;
      rill::Auth(s, creds, key, [](const std::string&) {});
      break;
    }
    case 2: {
      rill::StatusMap st;
      rill::ReadStatus(s, st);
      break;
    }
  }
  return 0;
}
