#include "platform/win/thread_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>

namespace thread_start_test {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRuntimeGivesAlternateStacks = true;
#elif defined(__has_feature)
constexpr bool kRuntimeGivesAlternateStacks = __has_feature(address_sanitizer);
#else
constexpr bool kRuntimeGivesAlternateStacks = false;
#endif

struct AlternateStack {
    bool installed = false;
    void* base = nullptr;
    size_t bytes = 0;
};

AlternateStack callingThreadsAlternateStack() {
    stack_t ss{};
    sigaltstack(nullptr, &ss);
    return {(ss.ss_flags & SS_DISABLE) == 0, ss.ss_sp, ss.ss_size};
}

// Whether the inaccessible guard page laid just below an alternate stack is
// still mapped. Only that page's own mapping counts: once the stack is
// unmapped, its addresses may be handed to whatever maps memory next (a
// sanitizer's runtime does at thread exit), which is no stack outliving its
// thread.
bool guardBelowStillMapped(void* stackBase) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<uintptr_t>(stackBase);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) != 3) continue;
        if (start <= base - page && end >= base && std::string(perms, 3) == "---") return true;
    }
    return false;
}

}  // namespace

TEST(ThreadStart, EachThreadGetsItsOwnAlternateStackForItsLifeOnly) {
    AlternateStack seen[2];
    bool mappedWhileRunning[2] = {false, false};
    std::latch bothRunning(2);  // both alive at once, so neither could reuse the other's stack
    auto record = [&](int slot) {
        seen[slot] = callingThreadsAlternateStack();
        mappedWhileRunning[slot] = guardBelowStillMapped(seen[slot].base);
        bothRunning.arrive_and_wait();
    };
    std::thread first = startThread(record, 0);
    std::thread second = startThread(record, 1);
    first.join();
    second.join();
    const bool stillMapped[2] = {guardBelowStillMapped(seen[0].base), guardBelowStillMapped(seen[1].base)};

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(seen[i].installed) << i;
        EXPECT_GE(seen[i].bytes, kFaultStackBytes) << i;
        EXPECT_TRUE(mappedWhileRunning[i]) << i;
        EXPECT_FALSE(stillMapped[i]) << "thread " << i << "'s stack outlived it";
    }
    EXPECT_NE(seen[0].base, seen[1].base);

    // A thread started directly has none: the stacks above came from startThread.
    // (AddressSanitizer's runtime gives every thread one of its own.)
    AlternateStack plain;
    std::thread([&] { plain = callingThreadsAlternateStack(); }).join();
    if (!kRuntimeGivesAlternateStacks) {
        EXPECT_FALSE(plain.installed);
    }
}

TEST(ThreadStart, PassesArgumentsLikeStdThread) {
    int byReference = 0;
    int received = 0;
    auto take = [&received](std::unique_ptr<int> moved, int& target) {
        received = *moved;
        target = 7;
    };
    startThread(take, std::make_unique<int>(5), std::ref(byReference)).join();
    EXPECT_EQ(received, 5);
    EXPECT_EQ(byReference, 7);
}

}  // namespace thread_start_test
