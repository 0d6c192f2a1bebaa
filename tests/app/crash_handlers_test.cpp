#include "engine/app/crash_handlers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xmmintrin.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/win/thread_start.h"

namespace crash_handlers_test {

namespace {

// The filter writes the dump beside the running program: here, this test program.
std::filesystem::path dumpBesideThisProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "engine-crash.dmp";
}

// The dump's first two lines (magic and status code), empty when there is no dump.
std::string dumpHead(const std::filesystem::path& dump) {
    std::ifstream in(dump);
    std::string magic, code;
    if (!std::getline(in, magic) || !std::getline(in, code)) return {};
    return magic + "\n" + code;
}

volatile bool keepRecursing = true;

// Recurses until the thread's stack is gone; the add after the call keeps the
// compiler from turning it into a loop.
int exhaustStack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!keepRecursing) return frame[0];
    return exhaustStack(depth + 1) + frame[0];
}

void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

struct FaultCase {
    const char* where;
    void (*fault)();
};

const FaultCase kFaults[] = {
    {"access violation on the main thread", writeThroughNull},
    {"stack overflow on an engine thread", [] { startThread(exhaustStack, 0).join(); }},
    // stdio's stream lock held by a thread that never lets go: a report that
    // went through stdio would wait for it forever.
    {"access violation on an engine thread while the main thread holds stderr's lock",
     [] {
         flockfile(stderr);
         startThread(writeThroughNull).join();
     }},
};

}  // namespace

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

TEST(CrashHandlersDeathTest, AFaultOnAnyThreadPrintsTheFatalLineAndWritesTheDump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path dump = dumpBesideThisProgram();
    // Judged after the loop: the death test's child runs this body up to its own
    // case, and must not fail on the dumps of the cases before it.
    std::string heads[std::size(kFaults)];
    for (size_t i = 0; i < std::size(kFaults); ++i) {
        std::filesystem::remove(dump);
        EXPECT_EXIT(
            {
                installCrashHandlers();
                kFaults[i].fault();
            },
            testing::KilledBySignal(SIGSEGV),
            "^\\[vocari-engine\\] FATAL SEH 0xC0000005 \u2014 writing engine-crash\\.dmp\n"
            "\\[vocari-engine\\] minidump written\n$")
            << kFaults[i].where;
        heads[i] = dumpHead(dump);
    }
    std::filesystem::remove(dump);
    for (size_t i = 0; i < std::size(kFaults); ++i)
        EXPECT_EQ(heads[i], "VOCARI-DUMP 1\ncode 0x00000000C0000005") << kFaults[i].where;
}

}  // namespace crash_handlers_test
