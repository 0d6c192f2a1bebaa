// The structured-exception guard: a fault inside it comes back as its code
// with the faulting instruction and touched address, the thread and the
// process go on, guards nest, and what a filter declines or a language-level
// throw is not swallowed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "platform/win/fault.h"
#include "platform/win/library_load.h"

namespace fault_guard_test {

namespace {

// What a filter saw of a fault, plus the answer it is to give. The kind starts at 99, which is
// neither a read (0) nor a write (1), so a filter that recorded no details cannot pass for one
// that saw a read.
struct Seen {
    DWORD code = 0;
    void* address = nullptr;
    DWORD parameters = 0;
    uintptr_t kind = 99, data = 0;
    int calls = 0;
    LONG answer = EXCEPTION_EXECUTE_HANDLER;
};

LONG recordingFilter(EXCEPTION_POINTERS* pointers, void* context) {
    auto* seen = static_cast<Seen*>(context);
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    seen->code = r->ExceptionCode;
    seen->address = r->ExceptionAddress;
    seen->parameters = r->NumberParameters;
    // The information slots are meaningful only up to the reported count, and kind and address
    // take the first two.
    if (r->NumberParameters >= 2) {
        seen->kind = r->ExceptionInformation[0];
        seen->data = r->ExceptionInformation[1];
    }
    seen->calls += 1;
    return seen->answer;
}

// The filter's context doubles as the body's, so one Seen describes a run.
struct GuardRun {
    Seen seen;
    // The address a body touches. Left at 0 it makes the body read through null, which several
    // tests rely on for their fault.
    uintptr_t target = 0;
    // Stays 0 if the body faulted before its end; bodies set it to 1 on completion, and the nested
    // one to 2 between its two faults.
    int reached = 0;
};

LONG runFilter(EXCEPTION_POINTERS* pointers, void* context) {
    return recordingFilter(pointers, &static_cast<GuardRun*>(context)->seen);
}

void readTarget(void* context) {
    auto* run = static_cast<GuardRun*>(context);
    // The value is unused, so without volatile the compiler could drop the read and no fault would
    // occur.
    volatile int value = *reinterpret_cast<volatile int*>(run->target);
    (void)value;
    run->reached = 1;
}

void writeTarget(void* context) {
    auto* run = static_cast<GuardRun*>(context);
    *reinterpret_cast<volatile int*>(run->target) = 7;
    run->reached = 1;
}

void calmBody(void* context) { static_cast<GuardRun*>(context)->reached = 1; }

void throwingBody(void*) { throw std::runtime_error("thrown inside the guard"); }

// Runs a guard inside a guard. The inner run reads address 0 and is settled here; the second read
// uses the outer run's own target, so the recorded address tells which fault the outer filter saw.
// Had that read completed, it would have changed reached from 2 to 1.
void nestedBody(void* context) {
    auto* outer = static_cast<GuardRun*>(context);
    GuardRun inner;
    DWORD code = 0;
    EXPECT_FALSE(runGuarded(readTarget, &inner, runFilter, &code));
    EXPECT_EQ(inner.seen.calls, 1);
    outer->reached = 2;  // the inner fault never reached the outer filter
    readTarget(outer);   // this one is the outer guard's
}

}  // namespace

TEST(FaultGuard, AccessViolationsComeBackWithTheirInstructionAndTouchedAddress) {
    struct Case {
        void (*body)(void*);
        uintptr_t target;
        // The access as the exception record reports it: 0 for a read, 1 for a write. The targets
        // all lie in the lowest page, which is not mapped, so touching them faults.
        uintptr_t kind;
    } cases[] = {{readTarget, 0, 0}, {readTarget, 0x10, 0}, {writeTarget, 0x20, 1}};
    for (const Case& c : cases) {
        GuardRun run;
        run.target = c.target;
        DWORD code = 0;
        EXPECT_FALSE(runGuarded(c.body, &run, runFilter, &code));
        EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
        // The body must be abandoned at the faulting access and not resumed after it.
        EXPECT_EQ(run.reached, 0);
        EXPECT_EQ(run.seen.calls, 1);
        EXPECT_EQ(run.seen.parameters, 2u);
        EXPECT_EQ(run.seen.data, c.target);
        EXPECT_EQ(run.seen.kind, c.kind);
        EXPECT_NE(run.seen.address, nullptr);
    }
}

TEST(FaultGuard, AGuardServesAgainAfterAFaultAndACalmBodyReturnsTrue) {
    // Alternating faulting and calm runs shows that neither leaves state behind that changes the
    // next one.
    for (int round = 0; round < 3; ++round) {
        GuardRun faulting;
        DWORD code = 0;
        EXPECT_FALSE(runGuarded(readTarget, &faulting, runFilter, &code));
        GuardRun calm;
        // Cleared because the faulting run left its code here; the zero expected below then shows
        // that the calm run reported none.
        code = 0;
        EXPECT_TRUE(runGuarded(calmBody, &calm, runFilter, &code));
        EXPECT_EQ(calm.reached, 1);
        EXPECT_EQ(calm.seen.calls, 0);
        EXPECT_EQ(code, 0u);
    }
}

TEST(FaultGuard, GuardsOnSeveralThreadsEachCatchTheirOwnFault) {
    std::thread threads[4];
    int caught[4] = {};
    for (int t = 0; t < 4; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 50; ++i) {
                GuardRun run;
                // Each thread gets its own address, 8, 16, 24 or 32, so a fault record delivered
                // to the wrong thread would fail the comparison and lower that thread's count.
                run.target = uintptr_t(8 * (t + 1));
                DWORD code = 0;
                // No lock is needed: each thread writes only its own element, and the counts are
                // read after the joins.
                if (!runGuarded(readTarget, &run, runFilter, &code) && run.seen.data == run.target) caught[t] += 1;
            }
        });
    for (auto& t : threads) t.join();
    for (int n : caught) EXPECT_EQ(n, 50);
}

TEST(FaultGuard, TheInnermostGuardTakesItsFaultAndTheOuterOneStillServes) {
    GuardRun outer;
    outer.target = 0x30;
    DWORD code = 0;
    // The outer guard reports a fault although the inner one was dealt with, because the body
    // faults a second time after the inner guard has returned.
    EXPECT_FALSE(runGuarded(nestedBody, &outer, runFilter, &code));
    EXPECT_EQ(outer.reached, 2);
    EXPECT_EQ(outer.seen.calls, 1);
    EXPECT_EQ(outer.seen.data, 0x30u);
}

TEST(FaultGuard, LanguageLevelExceptionsPassThroughAndLeaveNoGuardBehind) {
    GuardRun run;
    DWORD code = 0;
    // A C++ exception has to leave runGuarded unchanged, without the filter being asked, which the
    // zero call count confirms.
    EXPECT_THROW(runGuarded(throwingBody, &run, runFilter, &code), std::runtime_error);
    EXPECT_EQ(run.seen.calls, 0);
    // No guard is left armed: a fault now would reach only the process's own
    // handling, so ask a fresh guard instead and see it alone answer.
    GuardRun after;
    EXPECT_FALSE(runGuarded(readTarget, &after, runFilter, &code));
    EXPECT_EQ(after.seen.calls, 1);
}

TEST(FaultGuardDeathTest, AFaultTheFilterDeclinesEndsTheProcessAsAnUnguardedOneWould) {
    // The threadsafe style starts the test program afresh for the child instead of carrying on
    // from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The guarded read runs in a child process. If the guard wrongly took the declined fault, the
    // child would go on to exit with 0, and the expected death by SIGSEGV would not be met.
    EXPECT_EXIT(
        {
            GuardRun run;
            run.seen.answer = EXCEPTION_CONTINUE_SEARCH;
            DWORD code = 0;
            runGuarded(readTarget, &run, runFilter, &code);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(FaultGuard, TheProgramsImageBaseLiesBelowItsOwnCode) {
    // A null name asks for the running program itself, whose code includes readTarget.
    const auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    const auto code = reinterpret_cast<uintptr_t>(&readTarget);
    EXPECT_NE(base, 0u);
    EXPECT_LT(base, code);
    // The distance from the base to the code must fit in 32 bits, so a code address can be given
    // as a 32-bit offset into the image.
    EXPECT_LT(code - base, uintptr_t(1) << 32);
    EXPECT_EQ(GetModuleHandleW(u"other.dll"), nullptr);
}

}  // namespace fault_guard_test
