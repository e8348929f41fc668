/*
 * Draws one random mark per process, appends it to user agents, and recognises the process's own
 * browsers by finding that mark in a user agent again.
 */
#include "src/pool/mark.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>

namespace glimpsor::pool {

namespace {

constexpr const char* kToken = " Glimpsor/";

std::string NewMark() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A short read continues where it stopped; a call interrupted by a signal is repeated.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // No getrandom (an old kernel): the library's non-deterministic source.
    std::random_device rd;
    for (auto& b : bytes)
      b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High nibble first: 0x3f gives "3f", so 16 bytes make 32 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace

const std::string& SelfMark() {
  // Initialised once even when threads race here; a second draw would leave user agents already
  // marked unrecognised.
  static const std::string mark = NewMark();
  return mark;
}

std::string MarkedUserAgent(const std::string& user_agent) {
  return user_agent + kToken + SelfMark();
}

bool FromOwnBrowser(std::string_view user_agent) {
  // 128 random bits: no other user agent holds them by chance.
  return user_agent.find(SelfMark()) != std::string_view::npos;
}

}  // namespace glimpsor::pool
