/*
 * Checks the JSON description of the simulated machine from two sides: storing it keeps what the
 * parser skips, and a provider can add endpoints that bring their own audio. Changes are written
 * with updateMachineJson, and the provider test follows each with SimMachine::syncCurrent before
 * it looks at the devices. There one shared ConstantAudio feeds the capture stream and counts what
 * the render stream delivers.
 */
#include <fstream>

#include "platform/sim/endpoint_provider.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/machine_file.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"

namespace machine_description_test {

namespace {

class MachineDescriptionFile : public SimFixture {};

TEST_F(MachineDescriptionFile, OtherSectionsSurviveChangesAndBadEntriesAreSkipped) {
    updateMachineJson([](nlohmann::json& doc) {
        doc["driver"] = {{"installed", true}};
        doc["someoneElses"] = {1, 2, 3};
        doc["endpoints"].push_back("not an endpoint");
        doc["endpoints"].push_back({{"flow", "capture"}});  // no id
    });
    ASSERT_EQ(setEndpointClockError(kUsbMic, 12.5), "");
    nlohmann::json doc = loadMachineJson();
    EXPECT_EQ(doc["driver"]["installed"], true);
    EXPECT_EQ(doc["someoneElses"], nlohmann::json({1, 2, 3}));
    MachineDescription m = parseMachine(doc);
    // Neither entry pushed above reaches the parsed list: one is no object, the other has no id.
    ASSERT_EQ(m.endpoints.size(), 4u);
    EXPECT_EQ(m.find(kUsbMic)->clockPpm, 12.5);
    // What was written reads back the same.
    nlohmann::json again = doc;
    // Storing goes into a copy of the document and must change nothing in it. The foreign sections
    // and even the two skipped endpoints stay, though m holds neither of those endpoints.
    storeMachine(m, again);
    EXPECT_EQ(again, doc);
}

// A module contributing endpoints, as the virtual driver does.
class ConstantAudio final : public EndpointAudio {
public:
    // Samples are interleaved stereo, hence two per frame. 0.125 is exact in binary, so the test
    // can compare it with plain equality.
    void capture(uint64_t, float* out, uint32_t frames) override { std::fill(out, out + 2 * frames, 0.125f); }
    // Counts samples, not frames, and leaves silence out: 480 stereo frames of 0.5 add 960,
    // however many silent blocks surround them.
    void rendered(uint64_t, const float* mix, uint32_t frames) override {
        for (uint32_t i = 0; i < 2 * frames; ++i)
            if (mix[i] != 0.0f) nonZero.fetch_add(1);
    }
    std::atomic<int> nonZero{0};
};

TEST_F(MachineDescriptionFile, ProvidersContributeEndpointsWithTheirAudio) {
    auto audio = std::make_shared<ConstantAudio>();
    registerEndpointProvider("test-bus", [audio](const nlohmann::json& machine) {
        std::vector<ContributedEndpoint> out;
        // The defaults make a machine without a driver section count as not installed instead of
        // throwing, and the provider then offers nothing.
        if (!machine.value("driver", nlohmann::json::object()).value("installed", false)) return out;
        out.push_back({plainEndpoint("bus-capture", eCapture, "Bus 1 (Vocari)"), audio});
        out.push_back({plainEndpoint("source-render", eRender, "Source 1 (Vocari)"), audio});
        return out;
    });
    updateMachineJson([](nlohmann::json& doc) { doc["driver"] = {{"installed", true}}; });
    SimMachine::syncCurrent();
    Ref<IAudioClient3> in, out;
    activate("bus-capture", in);
    activate("source-render", out);
    auto fmt = float48kStereo();
    // The duration is in 100 ns units: 100000 is 10 ms, or 480 frames at 48 kHz, the size of the
    // block rendered below.
    ASSERT_EQ(in->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    Ref<IAudioRenderClient> render;
    ASSERT_EQ(in->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(out->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
    std::fill(reinterpret_cast<float*>(data), reinterpret_cast<float*>(data) + 960, 0.5f);
    ASSERT_EQ(render->ReleaseBuffer(480, 0), S_OK);
    ASSERT_EQ(in->Start(), S_OK);
    ASSERT_EQ(out->Start(), S_OK);
    std::vector<TakenPacket> packets;
    // Polls until a packet has come in and the whole block has gone out, for 100 sleeps of 10 ms
    // at most, so a stalled stream fails the checks below instead of hanging.
    for (int i = 0; i < 100 && (packets.empty() || audio->nonZero.load() < 960); ++i) {
        Sleep(10);
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    }
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].samples[0], 0.125f);
    EXPECT_EQ(audio->nonZero.load(), 960);

    // The provider withdraws its endpoints when the driver goes away.
    updateMachineJson([](nlohmann::json& doc) { doc["driver"]["installed"] = false; });
    SimMachine::syncCurrent();
    UINT32 next;
    // The stream opened earlier must report the loss too, not just new lookups of the device.
    EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
    Ref<IMMDevice> gone;
    EXPECT_EQ(enumerator->GetDevice(u"bus-capture", gone.put()), E_NOT_FOUND);
    registerEndpointProvider("test-bus", nullptr);
}

}  // namespace

}  // namespace machine_description_test
