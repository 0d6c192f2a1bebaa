#include "platform/win/fault_guard.h"

#include <setjmp.h>
#include <ucontext.h>

#include <cstdint>

namespace {

struct GuardFrame {
    sigjmp_buf jump;
    GUARD_FILTER filter = nullptr;
    void* context = nullptr;
    DWORD code = 0;
    GuardFrame* outer = nullptr;
};

// Initial-exec, so the handler reads it without the lazy allocation a
// dynamic TLS access may make.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* innermost = nullptr;

void* faultingInstruction(void* context) {
#if defined(__x86_64__)
    return context ? reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]) : nullptr;
#elif defined(__aarch64__)
    return context ? reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc) : nullptr;
#else
    (void)context;
    return nullptr;
#endif
}

// 1 for a write, 0 for a read (x86-64 page-fault error code, bit 1).
uintptr_t accessKind(void* context) {
#if defined(__x86_64__)
    return context ? (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) >> 1 : 0;
#else
    (void)context;
    return 0;
#endif
}

}  // namespace

void divertFaultToGuard(int sig, siginfo_t* info, void* context) {
    GuardFrame* frame = innermost;
    if (!frame) return;
    EXCEPTION_RECORD record{};
    record.ExceptionCode = statusForSignal(sig);
    record.ExceptionAddress = faultingInstruction(context);
    if (sig == SIGSEGV || sig == SIGBUS) {
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = accessKind(context);
        record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
    }
    EXCEPTION_POINTERS pointers{&record, nullptr};
    if (frame->filter(&pointers, frame->context) != EXCEPTION_EXECUTE_HANDLER) return;
    frame->code = record.ExceptionCode;
    innermost = frame->outer;
    siglongjmp(frame->jump, 1);  // also unblocks the signal: the mask saved by sigsetjmp returns
}

BOOL runGuarded(GUARDED_ROUTINE body, void* context, GUARD_FILTER filter, DWORD* code) {
    ensureFaultHandlers();
    GuardFrame frame;
    frame.filter = filter;
    frame.context = context;
    frame.outer = innermost;
    // Restores the outer guard however this frame is left: normal return, a
    // contained fault, or a language-level exception passing through.
    struct Restore {
        GuardFrame* outer;
        ~Restore() { innermost = outer; }
    } restore{frame.outer};
    if (sigsetjmp(frame.jump, 1) != 0) {
        if (code) *code = frame.code;
        return FALSE;
    }
    innermost = &frame;
    body(context);
    return TRUE;
}
