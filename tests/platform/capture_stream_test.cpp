#include <cmath>

#include "platform/sim/call_log.h"
#include "platform/sim/machine_control.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "tests/platform/sim_fixture.h"

namespace capture_stream_test {

namespace {

class CaptureStream : public SimFixture {
protected:
    // Starts the stream and collects packets for `ms`, waiting on the event
    // when there is one, else polling every 10 ms.
    void run(IAudioClient* client, HANDLE event, int channels, int ms, std::vector<TakenPacket>& packets) {
        Ref<IAudioCaptureClient> capture;
        ASSERT_EQ(client->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        LONGLONG end = qpcNow() + LONGLONG(ms) * 10000;
        while (qpcNow() < end) {
            if (event) {
                ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0) << "no event within a second";
                ++wakes;
            } else {
                Sleep(10);
            }
            ASSERT_EQ(takePackets(capture.get(), channels, packets), S_OK);
        }
        EXPECT_EQ(client->Stop(), S_OK);
    }
    // Packets of one period each with positions that advance by their frames.
    // A packet after an overrun (the test thread starved on a loaded machine)
    // may say so with a discontinuity and a larger step, nothing else.
    static void expectContiguous(const std::vector<TakenPacket>& packets, UINT32 frames) {
        ASSERT_GT(packets.size(), 2u);
        size_t clean = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].frames, frames) << i;
            bool gap = packets[i].flags == AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
            EXPECT_TRUE(packets[i].flags == 0 || gap) << i;
            clean += !gap;
            if (i == 0) continue;
            UINT64 expected = packets[i - 1].position + packets[i - 1].frames;
            if (gap) {
                EXPECT_GT(packets[i].position, expected) << i;
            } else {
                EXPECT_EQ(packets[i].position, expected) << i;
            }
            EXPECT_GT(packets[i].qpc, packets[i - 1].qpc) << i;
        }
        EXPECT_GE(clean * 10, packets.size() * 9);
    }
    int wakes = 0;
};

// The three ways the engine opens a capture endpoint, in its order.
TEST_F(CaptureStream, OpensLowLatencyThenEventDrivenThenPolledLikeTheEngine) {
    Ref<IAudioClient3> probe;
    activate(kUsbMic, probe);
    REFERENCE_TIME def = 0, min = 0;
    ASSERT_EQ(probe->GetDevicePeriod(&def, &min), S_OK);
    EXPECT_EQ(def, 100000);
    EXPECT_EQ(min, 30000);

    {  // IAudioClient3 low-latency shared stream at the minimum engine period.
        Ref<IAudioClient3> c;
        activate(kUsbMic, c);
        WAVEFORMATEX* mix = nullptr;
        ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
        EXPECT_EQ(mix->nSamplesPerSec, 48000u);
        EXPECT_EQ(mix->nChannels, 2);
        EXPECT_EQ(mix->wBitsPerSample, 32);
        UINT32 dp, fp, mn, mx;
        ASSERT_EQ(c->GetSharedModeEnginePeriod(mix, &dp, &fp, &mn, &mx), S_OK);
        EXPECT_EQ(dp, 480u);
        EXPECT_EQ(mn, 144u);
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(c->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, mn, mix, nullptr), S_OK);
        ASSERT_EQ(c->SetEventHandle(ev), S_OK);
        CoTaskMemFree(mix);
        std::vector<TakenPacket> packets;
        run(c.get(), ev, 2, 200, packets);
        expectContiguous(packets, 144);
        EXPECT_GT(packets.size(), 50u);  // a packet per 3 ms period
        EXPECT_GT(wakes, 10);
        CloseHandle(ev);
    }
    {  // Shared, automatic conversion, event-driven.
        Ref<IAudioClient3> c;
        activate(kUsbMic, c);
        auto fmt = float48kStereo();
        HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, min, 0, &fmt.Format, nullptr), S_OK);
        ASSERT_EQ(c->SetEventHandle(ev), S_OK);
        UINT32 buffer = 0;
        ASSERT_EQ(c->GetBufferSize(&buffer), S_OK);
        EXPECT_GE(buffer, 960u);
        std::vector<TakenPacket> packets;
        run(c.get(), ev, 2, 200, packets);
        expectContiguous(packets, 480);
        CloseHandle(ev);
    }
    {  // Shared, automatic conversion, polled.
        Ref<IAudioClient3> c;
        activate(kUsbMic, c);
        auto fmt = float48kStereo();
        ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, min, 0, &fmt.Format, nullptr), S_OK);
        HANDLE unexpected = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        EXPECT_EQ(c->SetEventHandle(unexpected), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
        CloseHandle(unexpected);
        std::vector<TakenPacket> packets;
        run(c.get(), nullptr, 2, 200, packets);
        expectContiguous(packets, 480);
    }
    auto log = readSimCallLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_NE(log[0].find("InitializeSharedAudioStream endpoint=" + kUsbMic + " flags=0x00040000 period=144"), std::string::npos);
    EXPECT_NE(log[1].find("shared flags=0x88040000 duration=30000"), std::string::npos);
    EXPECT_NE(log[2].find("shared flags=0x88000000"), std::string::npos);
}

TEST_F(CaptureStream, ClockErrorShowsInPositionsAgainstThePerformanceCounter) {
    ASSERT_EQ(setEndpointClockError(kUsbMic, 300), "");
    Ref<IAudioClient3> c;
    activate(kUsbMic, c);
    auto fmt = float48kStereo();
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, 30000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(c->SetEventHandle(ev), S_OK);
    std::vector<TakenPacket> packets;
    run(c.get(), ev, 2, 1500, packets);
    CloseHandle(ev);
    ASSERT_GT(packets.size(), 100u);
    const auto& a = packets.front();
    const auto& b = packets.back();
    double seconds = double(b.qpc - a.qpc) / 1e7;
    double ppm = (double(b.position - a.position) / seconds / 48000.0 - 1.0) * 1e6;
    EXPECT_NEAR(ppm, 300.0, 30.0);
    // The stamps are real time: every packet was taken after its last frame was due.
    EXPECT_LT(b.qpc, static_cast<UINT64>(qpcNow()));
}

TEST_F(CaptureStream, AutomaticConversionChangesRateAndChannelsForReal) {
    // The headset records a 220 Hz sine at 44.1 kHz mono; the stream asks for 48 kHz stereo.
    Ref<IAudioClient3> c;
    activate(kHeadsetMic, c);
    auto fmt = float48kStereo();
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 100000, 0, &fmt.Format, nullptr), S_OK);
    std::vector<TakenPacket> packets;
    run(c.get(), nullptr, 2, 600, packets);
    // A starved test thread lets the polled buffer overflow: measure the
    // longest run the stream delivered without a discontinuity.
    std::vector<float> left, run;
    for (const auto& p : packets) {
        EXPECT_NEAR(p.frames, 480.0, 2.0);
        if (p.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) run.clear();
        for (UINT32 i = 0; i < p.frames; ++i) {
            EXPECT_EQ(p.samples[2 * i], p.samples[2 * i + 1]);
            run.push_back(p.samples[2 * i]);
        }
        if (run.size() > left.size()) left = run;
    }
    ASSERT_GE(left.size(), 2400u);
    // Frequency from the first to the last zero crossing, each placed between
    // its two samples, so a short run still measures precisely.
    std::vector<double> crossings;
    for (size_t i = 1; i < left.size(); ++i) {
        if ((left[i - 1] < 0) != (left[i] < 0))
            crossings.push_back(double(i - 1) + left[i - 1] / (left[i - 1] - left[i]));
    }
    ASSERT_GT(crossings.size(), 10u);
    double hz = (crossings.size() - 1) / 2.0 / ((crossings.back() - crossings.front()) / 48000.0);
    EXPECT_NEAR(hz, 220.0, 4.0);
}

TEST_F(CaptureStream, PolledOverflowAndInjectedGlitchesAreFlagged) {
    Ref<IAudioClient3> c;
    activate(kUsbMic, c);
    auto fmt = float48kStereo();
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioCaptureClient> capture;
    ASSERT_EQ(c->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    Sleep(120);  // the 1056-frame buffer holds two periods: the rest overflows
    std::vector<TakenPacket> packets;
    ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    // A period may complete while the held two are taken: it is the first after the overflow.
    while (packets.size() < 3) {
        Sleep(5);
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
    }
    EXPECT_EQ(packets[0].flags, 0u);
    EXPECT_EQ(packets[1].flags, 0u);
    EXPECT_EQ(packets[2].flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    EXPECT_GT(packets[2].position, packets[1].position + packets[1].frames);
    EXPECT_EQ(c->Stop(), S_OK);

    // Injected flags, on a stream with room enough that no overrun can mix in.
    Ref<IAudioClient3> roomy;
    activate(kUsbMic, roomy);
    ASSERT_EQ(roomy->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 10000000, 0, &fmt.Format, nullptr), S_OK);
    ASSERT_EQ(roomy->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
    ASSERT_EQ(roomy->Start(), S_OK);

    struct Case {
        DWORD flags;
        uint32_t count;
        DWORD expected;
        bool gap;
    } cases[] = {{AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 2, AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, false},
                 {AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 1, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, true}};
    // The glitch lands on whichever period the device thread runs after the
    // change reaches it, a period or more later on a loaded machine: collect
    // until the flagged packets and the clean one after them are in.
    constexpr size_t kPacketsBeforeTheGlitchAtMost = 200;  // two seconds of 10 ms periods
    auto firstFlagged = [](const std::vector<TakenPacket>& taken) {
        size_t first = 0;
        while (first < taken.size() && taken[first].flags == 0) ++first;
        return first;
    };
    for (const auto& k : cases) {
        packets.clear();
        ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
        ASSERT_EQ(injectGlitch(kUsbMic, k.flags, k.count), "");
        packets.clear();
        while (firstFlagged(packets) + k.count >= packets.size()) {
            ASSERT_LT(firstFlagged(packets), kPacketsBeforeTheGlitchAtMost) << "the glitch never came";
            Sleep(5);
            ASSERT_EQ(takePackets(capture.get(), 2, packets), S_OK);
        }
        const size_t first = firstFlagged(packets);
        for (uint32_t i = 0; i < k.count; ++i) EXPECT_EQ(packets[first + i].flags, k.expected);
        EXPECT_EQ(packets[first + k.count].flags, 0u);
        if (first > 0) {
            bool gap = packets[first].position > packets[first - 1].position + packets[first - 1].frames;
            EXPECT_EQ(gap, k.gap);
        }
    }
}

TEST_F(CaptureStream, SilenceIsFlaggedAndRefusalsFollowTheRules) {
    ASSERT_EQ(setEndpointSource(kUsbMic, SourceSpec{"silence", 0, 0, ""}), "");
    Ref<IAudioClient3> c;
    activate(kUsbMic, c);
    auto fmt = float48kStereo();
    auto pcm = int16_48kStereo();
    // Without automatic conversion only the mix format is accepted in shared mode.
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &pcm.Format, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, &fmt.Format, nullptr),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    EXPECT_EQ(c->Start(), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &fmt.Format, nullptr), S_OK);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &fmt.Format, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
    std::vector<TakenPacket> packets;
    run(c.get(), nullptr, 2, 60, packets);
    ASSERT_FALSE(packets.empty());
    for (const auto& p : packets) EXPECT_TRUE(p.flags & AUDCLNT_BUFFERFLAGS_SILENT);

    Ref<IAudioClient3> ll;
    activate(kHeadsetMic, ll);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(ll->GetMixFormat(&mix), S_OK);
    UINT32 dp, fp, mn, mx;
    ASSERT_EQ(ll->GetSharedModeEnginePeriod(mix, &dp, &fp, &mn, &mx), S_OK);
    // No low-latency support: every engine period is the default one.
    EXPECT_EQ(dp, 441u);
    EXPECT_EQ(mn, 441u);
    EXPECT_EQ(ll->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 144, mix, nullptr), E_INVALIDARG);
    CoTaskMemFree(mix);
}

}  // namespace

}  // namespace capture_stream_test
