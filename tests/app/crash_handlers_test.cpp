#include "engine/app/crash_handlers.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <stdexcept>

TEST(CrashHandlersDeathTest, TerminateSaysWhyTheProcessEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            installCrashHandlers();
            std::terminate();
        },
        "\\[vocari-engine\\] TERMINATE: direct terminate \\(no active exception\\)");
    EXPECT_DEATH(
        {
            installCrashHandlers();
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                std::terminate();
            }
        },
        "\\[vocari-engine\\] TERMINATE: uncaught exception: boom");
    EXPECT_DEATH(
        {
            installCrashHandlers();
            try {
                throw 42;
            } catch (...) {
                std::terminate();
            }
        },
        "\\[vocari-engine\\] TERMINATE: uncaught non-std exception");
}

TEST(CrashHandlers, DenormalsBecomeZeroOnTheInstallingThreadOnly) {
    const unsigned saved = _mm_getcsr();
    installCrashHandlers();
    volatile float tiny = 1e-38f;
    volatile float scaled = tiny * 1e-5f;  // a denormal result
    EXPECT_EQ(scaled, 0.0f);
    volatile float denormal;
    {
        // Reading a denormal input as zero: build one with flushing off.
        _mm_setcsr(saved & ~0x8040u);
        denormal = 1e-40f;
        _mm_setcsr(saved | 0x8040u);
    }
    volatile float doubled = denormal * 2.0f;
    EXPECT_EQ(doubled, 0.0f);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    _mm_setcsr(saved);
}
