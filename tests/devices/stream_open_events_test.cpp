// The open log built from what the openers report: the events of each path
// in their order, with the arguments diagnostics print, up to the step that
// failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/devices/stream_open_events.h"
#include "tests/support/event_codes.h"

namespace stream_open_events_test {

namespace {

// The recorder has to widen this negative 32-bit value through an unsigned type. The tests expect
// 0x88890004 in a 64-bit argument, and a sign-extended copy would read 0xFFFFFFFF88890004 and
// fail.
constexpr HRESULT kHr = HRESULT(0x88890004);

// Returns the first record with this code; a later one with the same code goes unseen. The
// reference points into the log, which must outlive it. On a miss the first record stands in, so
// the caller's next checks may report mismatches too.
const EngineEvent& find(const StreamOpenLog& log, uint16_t code) {
    for (uint32_t i = 0; i < log.count; ++i)
        if (log.records[i].code == code) return log.records[i];
    // ADD_FAILURE marks the test failed and carries on. FAIL would not compile here, as it returns
    // without a value from a function that must return a reference.
    ADD_FAILURE() << "no event " << code;
    return log.records[0];
}

// The mode decides lowLatency and the channel count together, so a case cannot set them at odds.
// It must not be null, since a std::string is built from it. The failure, resize and mix fields
// are left to the caller.
void args(CaptureClientOpen& o, bool ok, const char* mode, uint32_t period, uint32_t first, uint32_t buffer) {
    o.ok = ok;
    o.mode = mode;
    o.lowLatency = std::string(mode) == "ic3-low-latency";
    o.channels = o.lowLatency ? 1 : 2;
    o.periodFrames = period;
    o.firstBufferFrames = first;
    o.bufferFrames = buffer;
    // Periods count 100-nanosecond units: 100000 is 10 ms, or 480 frames at 48000 Hz, and 30000 is
    // 3 ms, or 144 frames.
    o.defaultPeriod = 100000;
    o.minimumPeriod = 30000;
}

TEST(CaptureOpenLog, EachPathRecordsItsEventsInOrderUpToAFailure) {
    struct Case {
        const char* name;
        bool ok;
        const char* mode;
        const char* failedStep;
        bool resized;
        bool lossRecord;
        std::vector<uint16_t> expected;
    };
    // The failed step sets how far a list runs. Without a device the failure stands alone; a
    // refused shared Initialize still leaves 18 and 22 ahead of the 2. GetBufferSize fails before
    // 24 can be recorded, while GetService and Start fail after it, so those two lists keep 24 in
    // front of the 2.
    const std::vector<Case> cases = {
        {"no enumerator", false, "", "MMDeviceEnumerator", false, false, {1}},
        {"no device", false, "", "GetDevice", false, false, {2}},
        {"no probe client", false, "", "probe Activate", false, false, {2}},
        {"low latency", true, "ic3-low-latency", "", false, false, {18, 21, 24}},
        {"event-driven", true, "autoconvertpcm", "", false, false, {18, 22, 24}},
        {"polled, enlarged", true, "autoconvertpcm-polled", "", true, false, {18, 22, 34, 24}},
        {"lossy before", true, "autoconvertpcm", "", false, true, {18, 23, 22, 24}},
        {"shared Initialize refused", false, "", "shared Initialize", false, false, {18, 22, 2}},
        {"no retry client", false, "", "shared Activate (no-event retry)", false, false, {18, 22, 2}},
        {"no buffer size", false, "autoconvertpcm", "GetBufferSize", false, false, {18, 22, 2}},
        {"no service", false, "autoconvertpcm", "GetService", false, false, {18, 22, 24, 2}},
        {"no start", false, "ic3-low-latency", "Start", false, false, {18, 21, 24, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureClientOpen open;
        const bool lowLatency = std::string(c.mode) == "ic3-low-latency";
        args(open, c.ok, c.mode, lowLatency ? 144 : 480, 480, c.resized ? 960 : 480);
        open.failedStep = c.failedStep;
        open.failure = c.ok ? S_OK : kHr;
        open.resized = c.resized;
        StreamOpenLog log{};
        const LowLatencyLossRecord loss{5, 400};
        // A null pointer means no earlier loss is on record. Passing one adds event 23 between the
        // periods and the mode event, as the "lossy before" case expects.
        recordCaptureOpen(log, open, c.lossRecord ? &loss : nullptr);
        EXPECT_EQ(eventCodes(log), c.expected);
        // The failure is the last record of its log. The second condition is needed because a
        // missing enumerator has an event code of its own and would otherwise skip these checks.
        if (log.records[log.count - 1].code == kEventOpenStepFailed || c.expected[0] == kEventNoEnumerator) {
            const EngineEvent& e = log.records[log.count - 1];
            EXPECT_EQ(e.args[0], 0x88890004u);
            EXPECT_EQ(e.args[1], 1u);  // capture
            if (e.code == kEventOpenStepFailed) {
                EXPECT_STREQ(e.text1, c.failedStep);
            }
        }
    }
}

TEST(CaptureOpenLog, ArgumentsOfThePeriodsModeResizeAndOpenEvents) {
    CaptureClientOpen polled;
    args(polled, true, "autoconvertpcm-polled", 480, 480, 960);
    polled.resized = true;
    polled.defaultPeriod = 100833;  // the open event keeps the device's own period, unrounded
    // The mix format differs from the stream's 48000 Hz and two channels on purpose: if the
    // recorder swapped the two, equal values would hide it.
    polled.mixRate = 44100;
    polled.mixBits = 16;
    polled.mixChannels = 1;
    StreamOpenLog log{};
    const LowLatencyLossRecord loss{5, 400};
    recordCaptureOpen(log, polled, &loss);
    // This event holds whole milliseconds, so the 100833 units set above come out as 10, while the
    // open event below keeps the finer value.
    EXPECT_EQ(find(log, kEventDevicePeriods).args[0], 10u);
    EXPECT_EQ(find(log, kEventDevicePeriods).args[1], 3u);
    EXPECT_EQ(find(log, kEventLowLatencySkipped).args[0], 5u);
    EXPECT_EQ(find(log, kEventLowLatencySkipped).args[1], 400u);
    const EngineEvent& resize = find(log, kEventPassSizedBuffer);
    // The two pointers select the vector's range constructor, so this compares four arguments at
    // once: the pass, the first buffer, the size asked for and the size obtained.
    EXPECT_EQ((std::vector<uint64_t>{resize.args, resize.args + 4}), (std::vector<uint64_t>{480, 480, 960, 960}));
    const EngineEvent& opened = find(log, kEventCaptureOpened);
    // Arguments 3 to 9 are buffer frames, stream rate, channels, period in frames, then the mix
    // rate, bits and channels. The period is 100833 * 48000 / 10000000 = 483.9984, which integer
    // division cuts to 483; rounding the period to 10 ms first would give 480.
    EXPECT_EQ((std::vector<uint64_t>{opened.args, opened.args + 10}),
              (std::vector<uint64_t>{0, 0, 1, 960, 48000, 2, uint64_t(100833) * 48000 / 10000000, 44100, 16, 1}));
    EXPECT_STREQ(opened.text1, "autoconvertpcm-polled");
    // 960 buffer frames at 48000 Hz last 20 ms. The extra field is compared as bits, so the
    // recorder must arrive at exactly this value.
    EXPECT_EQ(opened.extra0, millisecondsBits(20.0));

    CaptureClientOpen fast;
    args(fast, true, "ic3-low-latency", 144, 288, 288);
    StreamOpenLog fastLog{};
    recordCaptureOpen(fastLog, fast, nullptr);
    EXPECT_EQ(find(fastLog, kEventLowLatencyStream).args[0], 144u);
    EXPECT_EQ(find(fastLog, kEventLowLatencyStream).args[1], 1u);
    EXPECT_EQ(find(fastLog, kEventLowLatencyStream).extra0, millisecondsBits(3.0));
    EXPECT_EQ(find(fastLog, kEventCaptureOpened).args[1], 1u);  // event-driven
    // A low-latency stream reports the 144 frames it runs at, not the 480 that the device's
    // default period of 100000 would give.
    EXPECT_EQ(find(fastLog, kEventCaptureOpened).args[6], 144u);

    // Sequence numbers order the records.
    EXPECT_LT(fastLog.records[0].seq, fastLog.records[1].seq);
}

TEST(CaptureOpenLog, TheDrainThreadsStartOrItsFailure) {
    StreamOpenLog log{};
    recordDrainStart(log, DrainStart::started, 4096, 480, 1056);
    // An assertion rather than an expectation, because the lines below index both records. A start
    // that fails leaves a single event, with a different code for each cause.
    ASSERT_EQ(eventCodes(log), (std::vector<uint16_t>{25, 26}));
    EXPECT_EQ(log.records[0].args[0], 4096u);
    EXPECT_EQ(log.records[0].args[1], 1056u);
    EXPECT_EQ(log.records[1].args[0], 480u);
    EXPECT_EQ(log.records[1].args[1], 1056u);
    StreamOpenLog failed{};
    recordDrainStart(failed, DrainStart::noThread, 4096, 480, 1056);
    EXPECT_EQ(eventCodes(failed), (std::vector<uint16_t>{28}));
    StreamOpenLog noStop{};
    recordDrainStart(noStop, DrainStart::noStopEvent, 4096, 480, 1056);
    EXPECT_EQ(eventCodes(noStop), (std::vector<uint16_t>{27}));
}

TEST(RenderOpenLog, SharedExclusiveAndFailedOpens) {
    struct Case {
        const char* name;
        bool ok;
        bool exclusive;
        bool int16;
        bool permitted;
        bool own;
        const char* failedStep;
        // Each attempt gives a 19, and a failed one a 20 right after it, so float32 failing before
        // int16 works reads 19, 20, 19. If permission was given but no attempt succeeded, 31 comes
        // before the shared open's 32.
        std::vector<ExclusiveAttempt> attempts;
        std::vector<uint16_t> expected;
    };
    const ExclusiveAttempt floatFailed{"float32 stereo", kHr};
    const ExclusiveAttempt int16Worked{"int16 stereo", S_OK};
    const std::vector<Case> cases = {
        {"shared, not permitted", true, false, false, false, false, "", {}, {18, 30, 32}},
        {"own endpoint", true, false, false, false, true, "", {}, {18, 30, 32}},
        {"exclusive int16 alone accepted", true, true, true, true, false, "", {int16Worked}, {18, 19, 32}},
        {"float32 failed twice, int16 worked", true, true, true, true, false, "", {floatFailed, int16Worked},
         {18, 19, 20, 19, 32}},
        {"no exclusive format accepted", true, false, false, true, false, "", {}, {18, 31, 32}},
        {"the accepted format failed", true, false, false, true, false, "", {floatFailed}, {18, 19, 20, 31, 32}},
        {"no enumerator", false, false, false, false, false, "MMDeviceEnumerator", {}, {1}},
        {"no device", false, false, false, false, false, "GetDevice", {}, {2}},
        {"shared Initialize refused", false, false, false, false, false, "shared Initialize", {}, {18, 30, 2}},
        {"no start", false, false, false, false, false, "Start", {}, {18, 30, 32, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderClientOpen open;
        open.ok = c.ok;
        open.exclusive = c.exclusive;
        open.int16Samples = c.int16 ? 1 : 0;
        open.formatLabel = c.int16 ? "int16 stereo" : "float32 stereo";
        open.exclusiveAttempts = c.attempts;
        open.failedStep = c.failedStep;
        open.failure = c.ok ? S_OK : kHr;
        open.bufferFrames = c.exclusive ? 144 : 1056;
        open.periodFrames = c.exclusive ? 144 : 480;
        open.defaultPeriod = 100000;
        open.minimumPeriod = 30000;
        // The mix format is filled in for shared opens alone. Exclusive ones keep the defaults,
        // which the open event must report as three zeros.
        if (!c.exclusive) open.mixRate = 44100, open.mixBits = 24, open.mixChannels = 6;
        StreamOpenLog log{};
        recordRenderOpen(log, open, c.permitted, c.own);
        ASSERT_EQ(eventCodes(log), c.expected);
        for (uint32_t i = 0; i < log.count; ++i) {
            const EngineEvent& e = log.records[i];
            if (e.code == kEventRenderShared) {
                // Both the missing permission and the program's own endpoint lead to event 30;
                // this argument is what tells the two reasons apart.
                EXPECT_EQ(e.args[0], c.own ? 1u : 0u);
            }
            if (e.code == kEventExclusiveInitFailed) {
                EXPECT_EQ(e.args[0], 0x88890004u);
                EXPECT_STREQ(e.text1, "float32 stereo");
            }
            if (e.code == kEventRenderOpened) {
                EXPECT_EQ((std::vector<uint64_t>{e.args, e.args + 9}),
                          (std::vector<uint64_t>{c.exclusive, !c.int16, open.bufferFrames, 48000, 2,
                                                 open.periodFrames, c.exclusive ? 0u : 44100u, c.exclusive ? 0u : 24u,
                                                 c.exclusive ? 0u : 6u}));
            }
            if (e.code == kEventOpenStepFailed || e.code == kEventNoEnumerator) {
                EXPECT_EQ(e.args[0], 0x88890004u);
                EXPECT_EQ(e.args[1], 2u);  // render
            }
        }
    }
}

}  // namespace

}  // namespace stream_open_events_test
