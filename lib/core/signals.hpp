// The signals that ask the process to stop, and holding them back on a thread.
//
// A process that waits for its stop signals on purpose (sigtimedwait, or one thread that unblocks
// them for a handler) blocks them first, before it starts any thread: a thread inherits its
// creator's mask, so no other thread can take a stop signal and have the default action end the
// process.
#pragma once

#include <signal.h>

#include <array>

namespace core {

// The signals that ask the process to stop: SIGINT and SIGTERM.
inline constexpr std::array<int, 2> kTerminationSignals = {SIGINT, SIGTERM};

// kTerminationSignals as a signal set.
sigset_t TerminationSignalSet();

// Blocks the termination signals on the calling thread (and so on every thread it starts later);
// a signal that arrives meanwhile stays pending. Returns their set, for sigtimedwait.
sigset_t BlockTerminationSignals();

// Unblocks the termination signals on the calling thread.
void UnblockTerminationSignals();

}  // namespace core
