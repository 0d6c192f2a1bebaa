/*
 * Opens capture clients on simulated microphones and checks which of three ways the open settles
 * on: a low-latency stream, a shared stream with conversion driven by an event, or the same stream
 * polled. The endpoint's abilities and the last argument of the open decide the path, and the
 * simulated machine's call log shows which audio calls were really made. Later cases make single
 * calls fail, to show that a refused enlargement keeps the first client and that an unknown
 * endpoint stops the open early. The event log is filled afterwards from the finished open.
 */
#include "engine/devices/capture_client_open.h"

#include <gtest/gtest.h>

#include "engine/devices/stream_open_events.h"
#include "platform/sim/machine_control.h"
#include "platform/win/sync.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/event_codes.h"

namespace capture_client_open_test {

namespace {

TEST_F(CaptureOpen, FloatStereoMicOpensAsALowLatencyStream) {
    CaptureClientOpen open = openCaptureClient(kFastMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "ic3-low-latency");
    EXPECT_TRUE(open.lowLatency);
    EXPECT_NE(open.bufferEvent, nullptr);
    EXPECT_EQ(open.channels, 2u);
    // The low-latency stream runs at the device's short period of 144 frames, not at the 480
    // frames of a pass.
    EXPECT_EQ(open.periodFrames, 144u);
    EXPECT_TRUE(logHas("InitializeSharedAudioStream endpoint=" + kFastMic, "flags=0x00040000 period=144"));
    // Packets arrive on the event.
    EXPECT_EQ(WaitForSingleObject(open.bufferEvent, 1000), WAIT_OBJECT_0);
}

TEST_F(CaptureOpen, ALossyEndpointOpensShared) {
    // The same microphone as above, so the false alone steers the open away from the low-latency
    // path and back to a 480-frame period.
    CaptureClientOpen open = openCaptureClient(kFastMic, 480, false);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "autoconvertpcm");
    EXPECT_FALSE(open.lowLatency);
    EXPECT_EQ(open.periodFrames, 480u);
}

TEST_F(CaptureOpen, OldMonoMicOpensConvertedAndEventDriven) {
    CaptureClientOpen open = openCaptureClient(kOldMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "autoconvertpcm");
    EXPECT_NE(open.bufferEvent, nullptr);
    // The microphone is mono, yet the client delivers two channels, because the conversion flags
    // let the audio engine change the format.
    EXPECT_EQ(open.channels, 2u);
    EXPECT_FALSE(open.resized);
    // The flags join format conversion, default-quality resampling and the event callback.
    // Durations are in units of 100 ns, so 30000 is 3 ms.
    EXPECT_TRUE(logHas("Initialize endpoint=" + kOldMic + " shared flags=0x88040000", "duration=30000"));
    EXPECT_FALSE(logHas("InitializeSharedAudioStream endpoint=" + kOldMic, ""));
}

TEST_F(CaptureOpen, FailingSetEventHandleRunsPolledWithARoomyBuffer) {
    CaptureClientOpen open = openCaptureClient(kNoEventMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "autoconvertpcm-polled");
    // Without an event handle the caller must poll.
    EXPECT_EQ(open.bufferEvent, nullptr);
    // The first buffer cannot hold a 480-frame pass plus a 144-frame period.
    EXPECT_EQ(open.periodFrames, 144u);
    EXPECT_LT(open.firstBufferFrames, 624u);
    EXPECT_TRUE(open.resized);
    EXPECT_GE(open.bufferFrames, 624u);
    // The event flag 0x00040000 is gone from the flags. The duration of 13 ms is 624 frames at
    // 48000 Hz, the 480 of a pass plus the 144 of a period.
    EXPECT_TRUE(logHas("Initialize endpoint=" + kNoEventMic + " shared flags=0x88000000", "duration=130000"));
}

// The polled mic's larger client is refused at one of its three steps: the
// stream goes on with its first client and buffer, and the open's log says
// which step failed where the resize would have been, before the open event.
TEST_F(CaptureOpen, ARefusedPassSizedClientKeepsTheFirstAndIsRecorded) {
    struct Case {
        const char* call;
        int64_t after;  // the same calls the open makes before the larger client's
        const char* step;
    };
    const Case cases[] = {
        // The probe, the low-latency attempt, the event-driven client and its polled retry.
        {"IMMDevice::Activate", 4, "pass-sized Activate"},
        // The event-driven client and its polled retry.
        {"IAudioClient::Initialize", 2, "pass-sized Initialize"},
        {"IAudioClient::GetBufferSize", 1, "GetBufferSize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The failure hits one call after letting `after` calls through, so a step added to or
        // removed from the open shifts which call is refused, and these numbers must follow. With
        // a count of 1 it is used up before the next case starts.
        ASSERT_EQ(injectFailure({.call = c.call, .endpoint = kNoEventMic, .hr = AUDCLNT_E_UNSUPPORTED_FORMAT,
                                 .count = 1, .after = c.after}),
                  "");
        CaptureClientOpen open = openCaptureClient(kNoEventMic, 480, true);
        ASSERT_TRUE(open.ok) << open.failedStep;
        EXPECT_EQ(open.mode, "autoconvertpcm-polled");
        EXPECT_FALSE(open.resized);
        // A failed enlargement must not leave the larger size behind, as readers size their passes
        // by this figure.
        EXPECT_EQ(open.bufferFrames, open.firstBufferFrames);
        UINT32 frames = 0;
        // Asks the client itself, because the recorded numbers alone would not show that the wrong
        // client had been kept.
        ASSERT_EQ(open.client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, open.firstBufferFrames) << "the first client is the one kept";

        StreamOpenLog log;
        initEventLog(log);
        recordCaptureOpen(log, open, nullptr);
        const std::vector<uint16_t> codes = eventCodes(log);
        EXPECT_EQ(codes, (std::vector<uint16_t>{kEventDevicePeriods, kEventSharedChosen, kEventOpenStepFailed,
                                                kEventCaptureOpened}));
        // The records below are read by position, so a log of another length skips them; the
        // mismatch has already been reported.
        if (codes.size() != 4) continue;
        const EngineEvent& failed = log.records[2];
        // An HRESULT failure is negative, so it goes through uint32_t first; widened directly it
        // would fill the upper 32 bits with ones.
        EXPECT_EQ(failed.args[0], uint64_t(uint32_t(AUDCLNT_E_UNSUPPORTED_FORMAT)));
        EXPECT_EQ(failed.args[1], uint64_t(kOpenSideCapture));
        EXPECT_STREQ(failed.text1, c.step);
        EXPECT_EQ(log.records[3].args[3], open.firstBufferFrames);
    }
}

TEST_F(CaptureOpen, UnknownEndpointFailsAtGetDevice) {
    CaptureClientOpen open = openCaptureClient("{0.0.1.00000000}.{nobody}", 480, true);
    EXPECT_FALSE(open.ok);
    // The first step fails, so there is no client, and the step name and the HRESULT say why.
    EXPECT_EQ(open.failedStep, "GetDevice");
    EXPECT_TRUE(FAILED(open.failure));
    EXPECT_FALSE(open.client);
}

TEST(DeviceNameToWide, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(deviceNameToWide(""), WideString());
    EXPECT_EQ(deviceNameToWide("mic"), WideString(u"mic"));
    // The literal is split because "\xffb" would be read as one hex escape. The byte 0xFF never
    // occurs in UTF-8; it becomes one replacement character and the "b" after it survives.
    const WideString bad = deviceNameToWide(std::string("a\xff") + "b");
    EXPECT_EQ(bad, WideString(u"a\uFFFDb"));
}

}  // namespace

}  // namespace capture_client_open_test
