// The conversion worker of an AI stage through a stand-in converter: the fault
// injections and their FATAL lines, the catch-up after a stall, and a reset
// that leaves only fresh silence for the mix thread to hear.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/persona/catch_up.h"
#include "engine/persona/persona_fault_switches.h"
#include "engine/persona/persona_ring.h"
#include "engine/persona/persona_stage.h"
#include "tests/support/output_capture.h"
#include "tests/support/silent_rvc_stream.h"
#include "tests/support/wait_for.h"

namespace conversion_worker_test {

namespace {

// The upper limit for every wait on the worker thread, generous because a busy machine may
// schedule it late. Reaching it means failure.
constexpr std::chrono::milliseconds kPatience{30000};

// Counts what it is given; while `speaking` it answers every 16 kHz sample
// with 5 samples of 0.25 at 40 kHz (twice real time, so converted audio queues
// up even while the mix thread reads); while `stalled` its push waits.
class CountingStream final : public SilentRvcStream {
public:
    // The counters and switches are static because the stage makes its own stream through the
    // replaced maker, and the test never holds a pointer to it. They outlive each stream, so they
    // must be reset between cases.
    static inline std::atomic<int> pushes{0};
    // Counted in samples at 16 kHz: a 480-sample pass at 48 kHz adds about 160.
    static inline std::atomic<int> pushed{0};
    static inline std::atomic<bool> speaking{false};
    static inline std::atomic<int> holdsReleased{0};
    static inline std::mutex stallMutex;
    static inline std::condition_variable stallCv;
    // A plain bool, read and written only under stallMutex; the condition variable needs that lock
    // anyway.
    static inline bool stalled = false;
    // True from entry, including the time spent waiting in a stall, so a test can tell that the
    // worker has taken a chunk and is being held with it.
    static inline std::atomic<bool> inPush{false};

    static void resetAll() {
        pushes = 0, pushed = 0, speaking = false, holdsReleased = 0;
        std::lock_guard<std::mutex> lock(stallMutex);
        stalled = false;
    }
    // Switching on holds the next push; one that is already past the wait runs on. Switching off
    // wakes the push that is waiting.
    static void stall(bool on) {
        std::lock_guard<std::mutex> lock(stallMutex);
        stalled = on;
        stallCv.notify_all();
    }

    void push(const float*, int count) override {
        inPush = true;
        {
            std::unique_lock<std::mutex> lock(stallMutex);
            stallCv.wait(lock, [] { return !stalled; });
        }
        // Counted after the wait, so a held chunk does not show in pushes or pushed until the
        // stall is lifted.
        pushes.fetch_add(1);
        pushed.fetch_add(count);
        // For one 10 ms pass, 160 samples in make 800 out, which is 20 ms at 40 kHz.
        if (speaking) ready += count * 5;
        inPush = false;
    }
    int outputAvailable() const override { return ready; }
    int pull(float* destination, int maxCount) override {
        const int n = std::min(ready, maxCount);
        std::fill(destination, destination + n, 0.25f);
        ready -= n;
        return n;
    }
    void releaseThreadRunHolds() override { holdsReleased.fetch_add(1); }

private:
    int ready = 0;
};

class ConversionWorker : public ::testing::Test {
protected:
    void SetUp() override {
        CountingStream::resetAll();
        // Must come before any build, since the stage gets its stream from the maker in force.
        previous = RvcStream::replaceMaker([](const RvcStreamConfig&) { return std::make_unique<CountingStream>(); });
    }
    void TearDown() override {
        CountingStream::stall(false);
        RvcStream::replaceMaker(previous);
    }
    // Builds a stage at 48 kHz, so the 480-frame passes used throughout are 10 ms each. Faults are
    // handed over directly and do not depend on the environment.
    static PersonaStageHandle build(PersonaFaultSwitches faults = {}, double blockMs = 60.0) {
        PersonaConfig c;
        c.blockMs = blockMs;
        return PersonaStage::create(c, 48000, true, nullptr, 0, nullptr, faults);
    }
    // One mix pass of `frames` mono samples at `level`; answers what the stage played.
    static std::vector<float> pass(PersonaStage& stage, int frames, float level) {
        std::vector<float> block(size_t(frames), level);
        // The stage works in place: the block goes in as microphone samples and comes back holding
        // what was played.
        stage.process(block.data(), frames, 1);
        return block;
    }
    RvcStream::Maker previous;
};

std::string fatalLine(const std::string& text) {
    return "[PersonaStage] FATAL on conversion worker: " + text +
           " \u2014 this voice is halted; the engine stays alive\n";
}

}  // namespace

TEST(FaultSwitches, ValuesReadAsAtoiDoesAndAnythingButAPositiveNumberIsOff) {
    struct Case {
        const char* text;
        // Digits are read up to the first other character, so "7x" gives 7; leading blanks are
        // skipped; a number too large for 32 bits stops at 2147483647.
        int32_t value;
    } cases[] = {{nullptr, 0}, {"", 0}, {"3", 3}, {"0", 0}, {"-2", 0}, {"abc", 0}, {"7x", 7}, {" 4", 4},
                 {"99999999999", 0x7FFFFFFF}};
    for (const Case& c : cases) EXPECT_EQ(faultSwitchValue(c.text), c.value) << (c.text ? c.text : "(unset)");
}

TEST(FaultSwitches, TheThreeVariablesAreReadTogether) {
    setenv("VOCARI_PERSONA_FAULT_BLOCKS", "3", 1);
    setenv("VOCARI_PERSONA_FAULT_AV", "x", 1);
    setenv("VOCARI_PERSONA_FAULT_CXX", "2", 1);
    const PersonaFaultSwitches s = readPersonaFaultSwitches();
    // Cleared before the checks, so the variables are gone whatever the checks find, and the
    // second read below sees them unset.
    unsetenv("VOCARI_PERSONA_FAULT_BLOCKS");
    unsetenv("VOCARI_PERSONA_FAULT_AV");
    unsetenv("VOCARI_PERSONA_FAULT_CXX");
    EXPECT_EQ(s.blocks, 3);
    EXPECT_EQ(s.av, 0);
    EXPECT_EQ(s.cxx, 2);
    const PersonaFaultSwitches none = readPersonaFaultSwitches();
    // Negative text reads as 0, so a sum of zero means that all three are off.
    EXPECT_EQ(none.blocks + none.av + none.cxx, 0);
}

// Each injection halts the voice at the chunk it names, with its own FATAL
// line, the failed bit, and the run holds given back; the process lives on.
TEST_F(ConversionWorker, EachInjectionHaltsTheVoiceAtItsChunkWithItsOwnLine) {
    struct Case {
        PersonaFaultSwitches faults;
        // The switches count differently. Blocks set to 3 lets three chunks through and halts on
        // the next, while av and cxx name the failing chunk itself: av 1 halts before any push,
        // cxx 2 after one. With both set to 2, the access violation comes first.
        int pushesBeforeHalt;
        std::string lineStart;
    } cases[] = {
        {{3, 0, 0}, 3, fatalLine("fault-inject (VOCARI_PERSONA_FAULT_BLOCKS)")},
        {{0, 1, 0}, 0, "[PersonaStage] FATAL on conversion worker: access violation 0xC0000005 in conversion (contained) pc="},
        {{0, 0, 2}, 1, "[PersonaStage] FATAL on conversion worker: fault-inject (VOCARI_PERSONA_FAULT_CXX): synthetic ORT-style"},
        {{0, 2, 2}, 1, "[PersonaStage] FATAL on conversion worker: access violation 0xC0000005"},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the whole test, so each case has to clear the shared counters
        // itself.
        CountingStream::resetAll();
        OutputCapture capture;
        PersonaStageHandle stage = build(c.faults);
        std::atomic<uint32_t> failed{0}, ready{0};
        stage->attachMasks(&failed, &ready, 1u << 4);
        // One 480-sample frame per pass is one chunk once the worker has taken it.
        for (int chunk = 0; chunk < 6 && !stage->hasFailed(); ++chunk) {
            // Read before the pass, because the worker may push the chunk before pass() returns.
            const int before = CountingStream::pushes.load();
            pass(*stage, 480, 0.1f);
            // Waiting after each pass keeps one pass to one chunk; frames left to queue up could
            // be taken together and the push count would no longer match. Six rounds are enough,
            // as the latest halt comes on the fourth chunk.
            ASSERT_TRUE(waitFor([&] { return stage->hasFailed() || CountingStream::pushes.load() > before; }, kPatience));
        }
        ASSERT_TRUE(stage->hasFailed()) << c.lineStart;
        EXPECT_EQ(CountingStream::pushes.load(), c.pushesBeforeHalt) << c.lineStart;
        // The whole word must equal 16, so no other voice's bit may be touched. These values are
        // read without a further wait: by the time hasFailed() is true, the mask, the holds and
        // the log line must be done.
        EXPECT_EQ(failed.load(), 1u << 4);
        EXPECT_EQ(CountingStream::holdsReleased.load(), 1);
        // The value for no block in progress; a halted conversion must not look like one that is
        // still running.
        EXPECT_EQ(stage->blockRunningMs(), -1.0);
        const std::string err = capture.err();
        EXPECT_EQ(countOf(err, "FATAL"), 1u) << err;
        // rfind from position 0 is a starts-with test, so nothing may be printed ahead of the
        // FATAL line.
        EXPECT_EQ(err.rfind(c.lineStart, 0), 0u) << err;
        const std::string ending = " \u2014 this voice is halted; the engine stays alive\n";
        // Without this, a shorter text would make the unsigned subtraction below wrap round and
        // substr throw.
        ASSERT_GE(err.size(), ending.size());
        EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
    }
}

TEST_F(ConversionWorker, AContainedAccessViolationNamesTheAddressItTouched) {
    OutputCapture capture;
    PersonaStageHandle stage = build({0, 1, 0});
    pass(*stage, 480, 0.1f);
    ASSERT_TRUE(waitFor([&] { return stage->hasFailed(); }, kPatience));
    const std::string err = capture.err();
    // The injected fault touches address null, which the C library's pointer format prints as
    // "(nil)".
    EXPECT_NE(err.find(" data=(nil) base=0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" rva=0x"), std::string::npos) << err;
    // The halted stage still plays: what was queued, then silence.
    EXPECT_EQ(pass(*stage, 480, 0.3f), std::vector<float>(480, 0.0f));
}

TEST(CatchUp, MoreThanHalfASecondWaitingKeepsTheNewestEighth) {
    struct Case {
        // At 48 kHz the limit is 24000 samples and 6000 are kept. 24001 waiting drops 18001,
        // exactly 24000 drops nothing, and 131072 fills the ring completely and drops 125072.
        uint64_t waiting, dropped;
    } cases[] = {{30000, 24000}, {24000, 0}, {24001, 18001}, {131072, 125072}, {0, 0}};
    for (const Case& c : cases) {
        PersonaRing ring(131072);
        std::vector<float> samples(size_t(c.waiting));
        // Each sample carries its own index, so the first one read afterwards tells how many were
        // dropped. A float holds these whole numbers exactly.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
        ring.write(samples.data(), samples.size());
        EXPECT_EQ(catchUpDiscard(ring, 48000), c.dropped) << c.waiting;
        EXPECT_EQ(ring.fill(), c.waiting - c.dropped);
        float first = -1.0f;
        if (ring.read(&first, 1) == 1) {
            EXPECT_EQ(first, float(c.dropped));  // the oldest kept is the next in line
        }
    }
}

TEST_F(ConversionWorker, AStalledConversionCatchesUpOnceAndCountsWhatItDropped) {
    PersonaStageHandle stage = build();
    CountingStream::stall(true);
    pass(*stage, 480, 0.1f);
    // The first chunk must be in the worker's hands before more is queued; otherwise its 480
    // samples would count among those waiting and the exact figures below would be off.
    ASSERT_TRUE(waitFor([] { return CountingStream::inPush.load(); }, kPatience));
    for (int i = 0; i < 63; ++i) pass(*stage, 480, 0.1f);  // 30240 samples wait behind the stall
    // Still zero although the limit is passed: the drop is made by the worker, which is being
    // held.
    EXPECT_EQ(stage->catchupDrops(), 0u);
    CountingStream::stall(false);
    ASSERT_TRUE(waitFor([&] { return stage->catchupDrops() == 1; }, kPatience));
    EXPECT_EQ(stage->catchupDroppedFrames(), 30240u - 6000u);
    // The first chunk gives 160 samples and the 6000 kept give 2000 at 16 kHz; ten are allowed for
    // what resampling may hold back. Waiting here also empties the queue before the second stall.
    ASSERT_TRUE(waitFor([] { return CountingStream::pushed.load() >= 160 + 1990; }, kPatience));
    // 24000 samples waiting is not yet too far behind.
    CountingStream::stall(true);
    pass(*stage, 480, 0.1f);
    ASSERT_TRUE(waitFor([] { return CountingStream::inPush.load(); }, kPatience));
    // 50 passes of 480 make exactly 24000, which is at the limit but not over it.
    for (int i = 0; i < 50; ++i) pass(*stage, 480, 0.1f);
    CountingStream::stall(false);
    // The full 24000 must arrive as about 8000 samples. Had they been cut to 6000, only some 2000
    // would come and this wait would run out.
    ASSERT_TRUE(waitFor([] { return CountingStream::pushed.load() >= 160 + 2000 + 160 + 7990; }, kPatience));
    EXPECT_EQ(stage->catchupDrops(), 1u);
}

TEST_F(ConversionWorker, AResetLeavesOnlyFreshSilenceQueuedAndKeepsTheDropCounters) {
    PersonaStageHandle stage = build();
    CountingStream::speaking = true;
    for (int i = 0; i < 40; ++i) pass(*stage, 480, 0.1f);  // the prefill plays out; converted audio queues behind it
    ASSERT_TRUE(waitFor([&] { return stage->outputRingFill() > 3000; }, kPatience));
    CountingStream::speaking = false;
    while (stage->outputRingFill() > 480) pass(*stage, 480, 0.0f);
    // At most 480 samples are left here, enough for one pass, so the following ones fall short.
    // The test needs a count above zero to show that the reset clears it.
    for (int i = 0; i < 3; ++i) pass(*stage, 480, 0.0f);  // underruns to clear
    ASSERT_GT(stage->underruns(), 0u);
    CountingStream::speaking = true;
    for (int i = 0; i < 10; ++i) pass(*stage, 480, 0.1f);
    // Audible audio must be queued again, or the reset would have nothing to throw away.
    ASSERT_TRUE(waitFor([&] { return stage->outputRingFill() > 2000; }, kPatience));
    CountingStream::speaking = false;
    const uint64_t droppedBefore = stage->inputDroppedFrames() + stage->outputDroppedFrames();
    ASSERT_TRUE(stage->requestResetAndWait());
    // 8640 samples are 180 ms, or exactly 18 passes of 480.
    EXPECT_EQ(stage->outputRingFill(), 8640u);
    EXPECT_EQ(stage->underruns(), 0u);
    EXPECT_EQ(stage->underrunFrames(), 0u);
    EXPECT_EQ(stage->inputDroppedFrames() + stage->outputDroppedFrames(), droppedBefore);
    // The converted audio queued before the reset is never heard: 8640 zeros, then a shortfall.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(pass(*stage, 480, 0.0f), std::vector<float>(480, 0.0f)) << i;
    // Speaking is off, so nothing is queued behind the silence: 18 passes use it up exactly
    // without a shortfall, and the nineteenth finds the ring empty.
    EXPECT_EQ(stage->underruns(), 0u);
    pass(*stage, 480, 0.0f);
    EXPECT_EQ(stage->underruns(), 1u);
}

TEST_F(ConversionWorker, TheMixSideNeitherAllocatesNorFreesAcrossGatingAndAResetsHandOver) {
    PersonaStageHandle stage = build();
    CountingStream::speaking = true;
    // 480 frames of two channels. The block is allocated once, outside the audited part, and each
    // pass is fed what the previous one played.
    std::vector<float> block(960, 0.1f);
    AllocAuditTarget audit;
    for (int round = 0; round < 3; ++round) {
        for (int pass = 0; pass < 60; ++pass) {
            // Covers just the process call; the reset request below lies outside the scope and may
            // allocate.
            AllocAuditScope scope(&audit);
            stage->process(block.data(), 480, 2);
        }
        ASSERT_TRUE(stage->requestResetAndWait());  // the next audited pass takes the hand-over
    }
    EXPECT_EQ(audit.events.load(), 0u);
    // Three rounds of 60 passes. It shows that the audit really ran, since zero events would also
    // result from scopes that never opened.
    EXPECT_EQ(audit.scopes.load(), 180u);
}

}  // namespace conversion_worker_test
