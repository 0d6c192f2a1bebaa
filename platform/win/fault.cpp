#include "platform/win/fault.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/win/fault_stack.h"
#include "platform/win/fault_guard.h"

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> currentFilter{nullptr};

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    divertFaultToGuard(sig, info, context);  // returns only when no guard takes it
    EXCEPTION_RECORD record{};
    record.ExceptionCode = statusForSignal(sig);
    record.ExceptionAddress = info ? info->si_addr : nullptr;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    if (LPTOP_LEVEL_EXCEPTION_FILTER filter = currentFilter.load()) filter(&pointers);
    // The filter has had its say: end the process the way the fault would have.
    signal(sig, SIG_DFL);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, sig);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void installMainThreadStack() {
    // The installing (main) thread's stack is never destroyed, so a fault while
    // the process exits is still reported.
    alignas(FaultStack) static unsigned char mainThreadStack[sizeof(FaultStack)];
    new (mainThreadStack) FaultStack;
}

void installFatalHandlers() {
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    // No SA_RESETHAND: a fault a guard contains must find the handler again.
    // A fault inside the handler itself still ends the process, since the
    // signal stays blocked while it runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    // A dump written past a file size limit fails as on a full disk, and the
    // process still ends by its fault, not by the limit's signal.
    sigaddset(&sa.sa_mask, SIGXFSZ);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
}

}  // namespace

DWORD statusForSignal(int sig) {
    switch (sig) {
        case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        default: return EXCEPTION_ACCESS_VIOLATION;
    }
}

void ensureFaultHandlers() {
    static const bool installed = (installFatalHandlers(), true);
    (void)installed;
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    static const bool stackInstalled = (installMainThreadStack(), true);
    (void)stackInstalled;
    ensureFaultHandlers();
    return currentFilter.exchange(filter);
}
