#include "common/file_size_signal.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace {

sigset_t fileSizeSignalOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    return set;
}

}  // namespace

FileSizeSignalHeld::FileSizeSignalHeld() {
    const sigset_t held = fileSizeSignalOnly();
    pthread_sigmask(SIG_BLOCK, &held, &before);
}

FileSizeSignalHeld::~FileSizeSignalHeld() {
    // A caller that held the signal itself keeps what is pending for it.
    if (sigismember(&before, SIGXFSZ) == 1) return;
    const int error = errno;  // the failed write's reason, for the caller to read
    const sigset_t held = fileSizeSignalOnly();
    const timespec now{};
    // The kernel sends it to the writing thread, and only with the write that failed.
    while (sigtimedwait(&held, nullptr, &now) == SIGXFSZ) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
}
