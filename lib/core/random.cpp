/*
 * Mixes eight random_device words through a seed_seq, since one 32-bit seed would allow only 2^32
 * starting states.
 */
#include "lib/core/random.hpp"

#include <array>
#include <cstdint>

namespace core {

std::mt19937_64 SeededEngine() {
  std::random_device source;
  std::array<std::uint32_t, 8> words;
  for (auto& w : words)
    w = source();
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

}  // namespace core
