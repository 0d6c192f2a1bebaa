#include "platform/win/console_signal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace {

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void holdConsoleSignals() {
    const sigset_t set = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool takeConsoleSignal(int ms) {
    const sigset_t set = consoleSignals();
    const timespec wait{ms / 1000, long(ms % 1000) * 1'000'000L};
    // A time-out, or another signal's handler, is no console signal.
    if (sigtimedwait(&set, nullptr, &wait) < 0) return false;
    // The default action ends the process, also where the program was
    // started with these ignored; only this thread leaves them unblocked.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}
