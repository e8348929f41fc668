// How the process's allocator gives memory back. glibc's malloc serves blocks of its mmap
// threshold or more from a mapping of their own, unmapped when freed, and keeps the rest in its
// arenas (up to eight per core, shared by the threads). Left to itself it raises that threshold
// to the size of each larger mapped block freed (up to 32 MiB), and the size an arena keeps free
// before it shrinks to twice that. The images a capture carries are such blocks: after a few
// large ones, every arena that later holds one keeps its pages, and the process's resident size
// grows with the arenas that ever held a large image rather than with what is in use.
#pragma once

#include <cstddef>

namespace glimpsor::cmd {

// The mmap threshold FixAllocatorThresholds sets: glibc's own starting value.
inline constexpr std::size_t kMmapThreshold = 128 * 1024;

// Fixes the mmap threshold at kMmapThreshold, which also fixes the size an arena keeps free at
// glibc's default (128 KiB): a large block is then returned to the system when it is freed, in
// every thread. Call it once, first thing in main. False when the allocator refuses it (another
// allocator, or a sanitizer's, is in place); nothing else changes then.
bool FixAllocatorThresholds();

}  // namespace glimpsor::cmd
