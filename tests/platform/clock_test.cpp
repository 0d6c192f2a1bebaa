/*
 * Checks the performance counter's reported rate and its advance over a real sleep.
 */
#include <gtest/gtest.h>

#include "platform/win/clock.h"

namespace clock_test {

TEST(Clock, PerformanceCounterRunsAtTenMegahertz) {
    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_EQ(f.QuadPart, 10'000'000);
    LARGE_INTEGER a{}, b{};
    QueryPerformanceCounter(&a);
    Sleep(20);
    QueryPerformanceCounter(&b);
    // 20 ms is 200,000 ticks; the bounds accept 19 ms up to 200 ms.
    EXPECT_GE(b.QuadPart - a.QuadPart, 190'000);
    EXPECT_LT(b.QuadPart - a.QuadPart, 2'000'000);
}

}  // namespace clock_test
