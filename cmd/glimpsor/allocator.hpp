// How the process's allocator gives memory back. glibc's malloc serves blocks of its mmap
// threshold or more from a mapping of their own, unmapped when freed, and keeps the rest in its
// arenas, where freed memory stays resident for the next allocation. Left to itself it raises that
// threshold to the size of each larger mapped block freed (up to 32 MiB), and the size an arena
// keeps free before it shrinks to twice that: after a few large images every arena that later
// holds one keeps its pages. And it opens up to eight arenas per core as threads come and go (a
// page's every window has threads of its own in the driver), each keeping what it freed: the
// process's resident size grows with the arenas and what they ever held rather than with what is
// in use.
#pragma once

#include <cstddef>

namespace glimpsor::cmd {

// The mmap threshold FixAllocatorThresholds sets: glibc's own starting value.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;
// The arenas it allows: the threads share them, each taking the first one free of others.
inline constexpr int kArenas = 4;

// Fixes the mmap threshold at kMmapThreshold, which also keeps the size an arena keeps free at
// glibc's default (128 KiB): a large block is then returned to the system when it is freed, in
// every thread; and allows kArenas arenas at most. Call it once, first thing in main. False when
// the allocator refuses either (another allocator, or a sanitizer's, is in place).
bool FixAllocatorThresholds();

}  // namespace glimpsor::cmd
