// Opening render streams on a simulated machine: shared without permission,
// exclusive float32 first, exclusive int16 on a 16-bit-only device with the
// unaligned-buffer retry, and the int16 sample conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "engine/devices/stream_open_events.h"
#include "engine/devices/wasapi_render.h"
#include "platform/sim/call_log.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/wav_file.h"
#include "platform/win/com.h"
#include "tests/support/event_codes.h"
#include "tests/support/temp_dir.h"

namespace wasapi_render_test {

namespace {

const std::string kFloatSpeaker = "{0.0.0.00000000}.{float-speaker}";
const std::string kInt16Speaker = "{0.0.0.00000000}.{int16-speaker}";

// Joins the text without escaping, so the id and the tap path must not hold quotes or backslashes,
// and exclusiveFormat must already be a JSON object. Both speakers get the same float32 mix
// format; they differ in what they accept in exclusive mode.
std::string speakerJson(const std::string& id, const std::string& exclusiveFormat, int alignBytes,
                        const std::string& tap = "") {
    const std::string mix = R"({"rate": 48000, "channels": 2, "bits": 32, "float": true, "extensible": true})";
    return "{\"id\": \"" + id + "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"" + id +
           "\", \"mixFormat\": " + mix + ", \"exclusiveFormats\": [" + exclusiveFormat +
           "], \"exclusiveAlignBytes\": " + std::to_string(alignBytes) +
           ", \"period\": {\"default\": 100000, \"minimum\": 30000}" +
           (tap.empty() ? std::string() : ", \"tap\": \"" + tap + "\"") + "}";
}

class WasapiRenderOpen : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string machine = root.path() + "/machine-template.json";
        // The unnamed stream closes at the end of this statement, so the file is complete on disk
        // before the variables point the simulator at it.
        std::ofstream(machine)
            << "{\"endpoints\": ["
            << speakerJson(kFloatSpeaker, R"({"rate": 48000, "channels": 2, "bits": 32, "float": true, "extensible": true})", 128)
            << ", "
            << speakerJson(kInt16Speaker, R"({"rate": 48000, "channels": 2, "bits": 16, "float": false, "extensible": true})", 256,
                           tapPath())
            << "]}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }

    // Gives the endpoint's Initialize calls in log order, failed ones included. The tests use the
    // count to show whether an open made a second attempt.
    static std::vector<std::string> initializeLines(const std::string& id) {
        std::vector<std::string> lines;
        for (const std::string& line : readSimCallLog())
            if (line.find("Initialize endpoint=" + id) != std::string::npos) lines.push_back(line);
        return lines;
    }

    // Used both in the machine description and to read the recording back, so the two cannot drift
    // apart.
    std::string tapPath() const { return root.path() + "/int16-speaker.wav"; }

    TempDir root;
};

TEST_F(WasapiRenderOpen, WithoutPermissionEveryEndpointOpensShared) {
    for (const std::string& id : {kFloatSpeaker, kInt16Speaker}) {
        SCOPED_TRACE(id);
        const RenderClientOpen open = openRenderClient(id, false);
        ASSERT_TRUE(open.ok) << open.failedStep;
        EXPECT_FALSE(open.exclusive);
        EXPECT_FALSE(open.exclusiveTried);
        EXPECT_EQ(open.int16Samples, 0);
        // The default period of 100000 units is 10 ms, which is 480 frames at 48000 Hz.
        EXPECT_EQ(open.periodFrames, 480u);
        const auto lines = initializeLines(id);
        ASSERT_EQ(lines.size(), 1u) << "a buffer that holds a pass is not resized";
        EXPECT_NE(lines[0].find(" shared"), std::string::npos) << lines[0];
    }
}

TEST_F(WasapiRenderOpen, ExclusiveTakesFloat32FirstAndInt16OnASixteenBitDeviceAfterAlignment) {
    // The minimum period of 3 ms is 144 frames. At 8 bytes a frame that is 1152 bytes, or 9 * 128,
    // so this speaker's alignment is met without a retry.
    const RenderClientOpen floatOpen = openRenderClient(kFloatSpeaker, true);
    ASSERT_TRUE(floatOpen.ok) << floatOpen.failedStep;
    EXPECT_TRUE(floatOpen.exclusive);
    EXPECT_EQ(floatOpen.int16Samples, 0);
    EXPECT_EQ(floatOpen.formatLabel, "float32 stereo");
    EXPECT_EQ(floatOpen.periodFrames, floatOpen.bufferFrames);

    const RenderClientOpen intOpen = openRenderClient(kInt16Speaker, true);
    ASSERT_TRUE(intOpen.ok) << intOpen.failedStep;
    EXPECT_TRUE(intOpen.exclusive);
    EXPECT_EQ(intOpen.int16Samples, 1);
    EXPECT_EQ(intOpen.formatLabel, "int16 stereo");
    // 144 frames of 4 bytes miss the device's 256-byte alignment; the retry
    // asks for the aligned buffer's duration.
    EXPECT_EQ(intOpen.bufferFrames % 64, 0u);
    const auto lines = initializeLines(kInt16Speaker);
    // Two calls are the unaligned int16 attempt and its retry. A third would mean that float32 had
    // reached Initialize on a device that does not accept it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("hr=0x88890019"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" exclusive"), std::string::npos) << lines[1];

    // Full scale both ways reaches the device as +-32767, which its
    // recording decodes as +-32767/32768.
    std::vector<float> block(2 * 64);
    // The channels get opposite signs, so swapped channels or a lost sign would show in the
    // recording.
    for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? -1.0f : 1.0f;
    ASSERT_EQ(writeRenderFrames(intOpen.renderClient.get(), block.data(), 64, true), S_OK);
    bool heard = false;
    // The device writes its recording in its own time, so this looks every 20 ms for up to about
    // two seconds and stops at the first matching frame.
    for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WavData wav;
        std::string error;
        // The recording may not be readable yet, so a failed read just uses up one attempt.
        if (!readWav(tapPath(), wav, error)) continue;
        for (size_t f = 0; f + 1 < wav.samples.size(); f += 2)
            if (wav.samples[f] == 32767.0f / 32768.0f && wav.samples[f + 1] == -32767.0f / 32768.0f) heard = true;
    }
    EXPECT_TRUE(heard);
}

TEST_F(WasapiRenderOpen, SharedBufferTooSmallForAPassIsResizedAndRecorded) {
    // The device's first buffer (1056 frames) cannot take a 1440-frame pass
    // with room: 1440 / 0.55 rounds up to 2619.
    const RenderClientOpen open = openRenderClient(kFloatSpeaker, false, 1440);
    ASSERT_TRUE(open.ok) << open.failedStep;
    EXPECT_TRUE(open.resized);
    EXPECT_LT(open.firstBufferFrames, 2619u);
    EXPECT_EQ(open.resizeFrames, 2619u);
    // The device may grant more than was asked for, so the obtained size is checked as a lower
    // bound while the requested size is exact.
    EXPECT_GE(open.bufferFrames, 2619u);
    StreamOpenLog log;
    initEventLog(log);
    recordRenderOpen(log, open, false, false);
    bool sawResize = false;
    for (uint32_t i = 0; i < log.count; ++i) {
        const EngineEvent& e = log.records[i];
        if (e.code != kEventPassSizedBuffer) continue;
        sawResize = true;
        EXPECT_EQ(e.args[0], 1440u);
        EXPECT_EQ(e.args[1], open.firstBufferFrames);
        EXPECT_EQ(e.args[2], 2619u);
        EXPECT_EQ(e.args[3], open.bufferFrames);
    }
    EXPECT_TRUE(sawResize);

    // With the usual 480-frame pass the need is 480 / 0.55, rounded up to 873 frames, which the
    // first buffer covers.
    const RenderClientOpen usual = openRenderClient(kFloatSpeaker, false);
    ASSERT_TRUE(usual.ok);
    EXPECT_FALSE(usual.resized) << "1056 frames hold a 480-frame pass";
    EXPECT_EQ(usual.bufferFrames, usual.firstBufferFrames);

    const RenderClientOpen longer = openRenderClient(kFloatSpeaker, false, 2048);
    ASSERT_TRUE(longer.ok);
    // 2048 / 0.55 is 3723.6, rounded up to 3724.
    EXPECT_EQ(longer.resizeFrames, 3724u);
    EXPECT_GE(longer.bufferFrames, 3724u);
}

// A 1440-frame pass needs a larger shared client than the speaker's first;
// when the endpoint refuses it at any of its three steps the stream plays on
// its first client and buffer, and the open's log says which step failed,
// where the resize would have been, before the open event.
TEST_F(WasapiRenderOpen, ARefusedPassSizedClientKeepsTheFirstAndIsRecorded) {
    struct Case {
        const char* call;
        int64_t after;  // the same calls the open makes before the larger client's
        const char* step;
    };
    // The probe and the first client each activate once, but a single Initialize and a single
    // GetBufferSize come before the larger client's, hence 2, 1 and 1. The last step is reported
    // under its plain name, without "pass-sized".
    const Case cases[] = {
        {"IMMDevice::Activate", 2, "pass-sized Activate"},  // the probe and the shared client
        {"IAudioClient::Initialize", 1, "pass-sized Initialize"},
        {"IAudioClient::GetBufferSize", 1, "GetBufferSize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // One failure per case: the spec is used up by the open below, so it does not reach into
        // the next case.
        ASSERT_EQ(injectFailure({.call = c.call, .endpoint = kFloatSpeaker, .hr = AUDCLNT_E_UNSUPPORTED_FORMAT,
                                 .count = 1, .after = c.after}),
                  "");
        const RenderClientOpen open = openRenderClient(kFloatSpeaker, false, 1440);
        // The open still succeeds, although it carries a failed step for the log.
        ASSERT_TRUE(open.ok) << open.failedStep;
        EXPECT_FALSE(open.resized);
        EXPECT_LT(open.firstBufferFrames, 2619u);
        EXPECT_EQ(open.bufferFrames, open.firstBufferFrames);
        UINT32 frames = 0;
        // Asks the client itself, because the fields of the open could name the first buffer while
        // a different client was kept.
        ASSERT_EQ(open.client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, open.firstBufferFrames) << "the first client is the one kept";

        StreamOpenLog log;
        initEventLog(log);
        recordRenderOpen(log, open, false, false);
        const std::vector<uint16_t> codes = eventCodes(log);
        EXPECT_EQ(codes, (std::vector<uint16_t>{kEventDevicePeriods, kEventRenderShared, kEventOpenStepFailed,
                                                kEventRenderOpened}));
        // The comparison above does not stop the test on a mismatch, so this keeps the fixed
        // indices below within the records written.
        if (codes.size() != 4) continue;
        const EngineEvent& failed = log.records[2];
        // Goes through uint32_t first so that the negative HRESULT is not sign-extended to 64
        // bits.
        EXPECT_EQ(failed.args[0], uint64_t(uint32_t(AUDCLNT_E_UNSUPPORTED_FORMAT)));
        EXPECT_EQ(failed.args[1], uint64_t(kOpenSideRender));
        EXPECT_STREQ(failed.text1, c.step);
        EXPECT_EQ(log.records[3].args[2], open.firstBufferFrames);
    }
}

TEST(RenderSamples, Int16StreamsGetFullScaleSymmetricAndClampedFloatStreamsUnchanged) {
    const std::vector<float> in = {1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.5f, 0.99999f, 0.0f};
    std::vector<int16_t> out(in.size());
    convertRenderSamples(in.data(), uint32_t(in.size() / 2), true, reinterpret_cast<BYTE*>(out.data()));
    // Samples are clamped to the range -1 to 1, scaled by 32767 and cut toward zero: 0.5 gives
    // 16383.5 and so 16383, and 0.99999 gives 32766. Rounding would change these values, and
    // -32768 does not occur even for -3.0.
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 32766, 0}));

    std::vector<float> copy(in.size());
    // With the int16 flag off the same number of frames is copied as floats, so 2.0 and -3.0 must
    // come through unclamped.
    convertRenderSamples(in.data(), uint32_t(in.size() / 2), false, reinterpret_cast<BYTE*>(copy.data()));
    EXPECT_EQ(copy, in);
}

}  // namespace

namespace {

// The only test in this program that reads the variable: an empty value
// permits exclusive output, and the answer is fixed at the first read.
TEST(ExclusiveOutputEnvironment, EmptyValuePermitsAndIsReadOnce) {
    setenv("VOCARI_EXCLUSIVE_OUT", "", 1);
    EXPECT_TRUE(exclusiveOutputEnvironment());
    unsetenv("VOCARI_EXCLUSIVE_OUT");
    // The variable is gone by now, yet the first answer must hold. A test that needs a different
    // answer therefore has to run in another process.
    EXPECT_TRUE(exclusiveOutputEnvironment());
}

}  // namespace

}  // namespace wasapi_render_test
