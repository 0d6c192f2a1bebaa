#include "engine/devices/capture_client_open.h"

#include <gtest/gtest.h>

#include "platform/win/sync.h"
#include "tests/devices/capture_machine.h"

namespace capture_client_open_test {

namespace {

TEST_F(CaptureOpen, FloatStereoMicOpensAsALowLatencyStream) {
    CaptureClientOpen open = openCaptureClient(kFastMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "ic3-low-latency");
    EXPECT_TRUE(open.lowLatency);
    EXPECT_NE(open.bufferEvent, nullptr);
    EXPECT_EQ(open.channels, 2u);
    EXPECT_EQ(open.periodFrames, 144u);
    EXPECT_TRUE(logHas("InitializeSharedAudioStream endpoint=" + kFastMic, "flags=0x00040000 period=144"));
    // Packets arrive on the event.
    EXPECT_EQ(WaitForSingleObject(open.bufferEvent, 1000), WAIT_OBJECT_0);
}

TEST_F(CaptureOpen, ALossyEndpointOpensShared) {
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
    EXPECT_EQ(open.channels, 2u);
    EXPECT_FALSE(open.resized);
    EXPECT_TRUE(logHas("Initialize endpoint=" + kOldMic + " shared flags=0x88040000", "duration=30000"));
    EXPECT_FALSE(logHas("InitializeSharedAudioStream endpoint=" + kOldMic, ""));
}

TEST_F(CaptureOpen, FailingSetEventHandleRunsPolledWithARoomyBuffer) {
    CaptureClientOpen open = openCaptureClient(kNoEventMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_EQ(open.mode, "autoconvertpcm-polled");
    EXPECT_EQ(open.bufferEvent, nullptr);
    // The first buffer cannot hold a 480-frame pass plus a 144-frame period.
    EXPECT_EQ(open.periodFrames, 144u);
    EXPECT_LT(open.firstBufferFrames, 624u);
    EXPECT_TRUE(open.resized);
    EXPECT_GE(open.bufferFrames, 624u);
    EXPECT_TRUE(logHas("Initialize endpoint=" + kNoEventMic + " shared flags=0x88000000", "duration=130000"));
}

TEST_F(CaptureOpen, UnknownEndpointFailsAtGetDevice) {
    CaptureClientOpen open = openCaptureClient("{0.0.1.00000000}.{nobody}", 480, true);
    EXPECT_FALSE(open.ok);
    EXPECT_EQ(open.failedStep, "GetDevice");
    EXPECT_TRUE(FAILED(open.failure));
    EXPECT_FALSE(open.client);
}

TEST(DeviceNameToWide, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(deviceNameToWide(""), WideString());
    EXPECT_EQ(deviceNameToWide("mic"), WideString(u"mic"));
    const WideString bad = deviceNameToWide(std::string("a\xff") + "b");
    EXPECT_EQ(bad, WideString(u"a\uFFFDb"));
}

}  // namespace

}  // namespace capture_client_open_test
