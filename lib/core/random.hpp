// Pseudo-random engines seeded from the operating system's random source.
//
// Every engine made here draws 256 bits of seed from std::random_device (the kernel's getrandom on
// Linux), so no two engines, in one process or in two processes started in the same instant,
// share a sequence. Use one engine per thread (or one under a lock): an engine itself is not
// thread-safe.
#pragma once

#include <random>

namespace core {

// A 64-bit Mersenne Twister seeded from the operating system's random source.
std::mt19937_64 SeededEngine();

}  // namespace core
