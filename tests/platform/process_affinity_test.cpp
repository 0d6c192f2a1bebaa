// The processors the process may use: what it was started on or restricted
// to, not what one of its threads later narrowed itself to.
#include <gtest/gtest.h>
#include <sched.h>

#include <bit>
#include <thread>

#include "platform/win/fault.h"
#include "platform/win/process_affinity.h"

namespace process_affinity_test {

namespace {

// Restores the calling thread's processors when the test ends.
class KeptAffinity {
public:
    KeptAffinity() { sched_getaffinity(0, sizeof saved, &saved); }
    ~KeptAffinity() { sched_setaffinity(0, sizeof saved, &saved); }
    KeptAffinity(const KeptAffinity&) = delete;
    KeptAffinity& operator=(const KeptAffinity&) = delete;
private:
    cpu_set_t saved;
};

void restrictCallerTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
}

}  // namespace

TEST(ProcessAffinity, TheProcessMaskIsTheOneItWasGivenWhateverAThreadNarrowsItselfTo) {
    DWORD_PTR given = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &given, &system));
    EXPECT_EQ(given & ~system, 0u);
    ASSERT_NE(given, 0u);
    const int cpu = std::countr_zero(given);
    {
        // gtest runs the test on the process's first thread, whose set is the process's.
        KeptAffinity kept;
        restrictCallerTo(cpu);
        DWORD_PTR restricted = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &restricted, &system));
        EXPECT_EQ(restricted, DWORD_PTR(1) << cpu);
    }
    // A worker that pins itself changes nothing.
    std::thread([&] {
        restrictCallerTo(cpu);
        DWORD_PTR seen = 0, machine = 0;
        EXPECT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &seen, &machine));
        EXPECT_EQ(seen, given);
    }).join();
}

TEST(ProcessAffinity, AnotherHandleIsRefused) {
    DWORD_PTR mask = 0, system = 0;
    int notAProcess = 0;
    SetLastError(0);
    EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(&notAProcess), &mask, &system));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace process_affinity_test
