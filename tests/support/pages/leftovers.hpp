// Guards for tests that launch browsers.
//
// InstallLeftoverCheck() gives the test process a private root directory with its own TMPDIR and
// HOME, so everything a browser it launches creates (profile directories, crash database) lies
// below that root and every browser process carries the root in its command line. At the end of the
// test program it asserts that no such process is still running, that the test process has no
// child left (running or zombie) and that no profile directory remains; then it removes the root.
// CheckNoLeftovers() makes the same checks at any time, e.g. after each test.
#pragma once

#include <chrono>
#include <string>

namespace glimpsor::support::pages {

// Call once at static initialisation of a test program (see kLeftoverCheck in the tests).
bool InstallLeftoverCheck();

// The private root ("" before the test program started).
std::string TestRoot();

// Waits up to `limit` for leftovers to disappear; returns a description of what is left, or ""
// when nothing is.
std::string CheckNoLeftovers(std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace glimpsor::support::pages
