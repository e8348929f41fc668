/*
 * Builds one signal set from kTerminationSignals and applies it to the calling thread's mask, so
 * blocking and unblocking cover the same signals.
 */
#include "lib/core/signals.hpp"

#include <pthread.h>

namespace core {

sigset_t TerminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals)
    sigaddset(&set, sig);
  return set;
}

sigset_t BlockTerminationSignals() {
  const sigset_t set = TerminationSignalSet();
  // SIG_BLOCK adds to the mask, so signals blocked earlier stay blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void UnblockTerminationSignals() {
  const sigset_t set = TerminationSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace core
