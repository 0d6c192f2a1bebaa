#include "platform/win/thread_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>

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

// mincore fails with ENOMEM exactly when no mapping covers the page.
bool isMapped(void* address) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

}  // namespace

TEST(ThreadStart, EachThreadGetsItsOwnAlternateStackForItsLifeOnly) {
    AlternateStack seen[2];
    std::latch bothRunning(2);  // both alive at once, so neither could reuse the other's stack
    auto record = [&](int slot) {
        seen[slot] = callingThreadsAlternateStack();
        bothRunning.arrive_and_wait();
    };
    std::thread first = startThread(record, 0);
    std::thread second = startThread(record, 1);
    first.join();
    second.join();
    const bool stillMapped[2] = {isMapped(seen[0].base), isMapped(seen[1].base)};

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(seen[i].installed) << i;
        EXPECT_GE(seen[i].bytes, kFaultStackBytes) << i;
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
