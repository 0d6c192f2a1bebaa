#include "platform/sim/wav_file.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"
#include "tests/platform/tool_runner.h"

namespace {

class SimTool : public SimFixture {};

TEST_F(SimTool, AddListPlayWavAndRemoveAMicrophone) {
    ToolRun added = runSimTool({"add", "capture", "{0.0.1.00000000}.{test-mic}", "--name", "Test Mic"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ToolRun listed = runSimTool({"list"});
    ASSERT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.output.find("\"Test Mic\" capture active"), std::string::npos) << listed.output;

    // A WAV whose samples are all different, so any stretch of it shows where it came from.
    const std::string wavPath = root.file("ramp.wav");
    std::vector<float> ramp(2 * 3000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) / 8192.0f;
    {
        WavWriter w;
        ASSERT_TRUE(w.open(wavPath, 48000, 2));
        w.write(ramp.data(), 3000);
    }
    ToolRun played = runSimTool({"play", "Test Mic", "wav", wavPath});
    ASSERT_EQ(played.exitCode, 0) << played.output;

    Ref<IAudioClient3> c;
    activate("{0.0.1.00000000}.{test-mic}", c);
    auto fmt = float48kStereo();
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(c->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    std::vector<TakenPacket> packets;
    while (packets.size() < 3) {
        Sleep(10);
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    }
    // Every frame is the frame of the looped file that follows the one before.
    for (const auto& p : packets) {
        for (UINT32 i = 0; i < p.frames; ++i) {
            long at = std::lround(p.samples[2 * i] * 8192.0f) - 1;
            ASSERT_GE(at, 0);
            ASSERT_LT(at, 6000);
            EXPECT_EQ(p.samples[2 * i + 1], ramp[at + 1]);
            if (i > 0) {
                long before = std::lround(p.samples[2 * i - 2] * 8192.0f) - 1;
                EXPECT_EQ(at, (before + 2) % 6000);
            }
        }
    }

    ASSERT_EQ(runSimTool({"remove", "Test Mic"}).exitCode, 0);
    for (int i = 0; i < 100; ++i) {
        UINT32 next = 0;
        if (capture->GetNextPacketSize(&next) == AUDCLNT_E_DEVICE_INVALIDATED) break;
        Sleep(10);
    }
    UINT32 next = 0;
    EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
    listed = runSimTool({"list"});
    EXPECT_EQ(listed.output.find("Test Mic"), std::string::npos);
    EXPECT_EQ(runSimTool({"remove", "Test Mic"}).exitCode, 1);
    EXPECT_EQ(runSimTool({"no-such-command"}).exitCode, 2);

    ToolRun log = runSimTool({"log"});
    EXPECT_NE(log.output.find("Initialize endpoint={0.0.1.00000000}.{test-mic} shared flags=0x88000000"),
              std::string::npos)
        << log.output;
}

}  // namespace
