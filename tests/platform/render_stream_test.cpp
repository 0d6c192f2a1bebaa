#include <cmath>
#include <optional>

#include "platform/sim/machine_control.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"
#include "tests/platform/sim_fixture.h"
#include "tests/support/manual_clock.h"

namespace render_stream_test {

namespace {

// A stereo tone whose channels differ and whose first sample is not zero, so
// a shifted, swapped or padded copy cannot pass for it.
std::vector<float> tone(size_t frames) {
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        v[2 * i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 1000.0 * (i + 7) / 48000.0));
        v[2 * i + 1] = static_cast<float>(-0.25 * std::cos(2 * 3.14159265358979 * 750.0 * i / 48000.0));
    }
    return v;
}

// Where `needle` starts inside `hay` (stereo frames), or -1.
long findExact(const std::vector<float>& hay, const std::vector<float>& needle) {
    for (size_t f = 0; f + needle.size() / 2 <= hay.size() / 2; ++f) {
        if (hay[2 * f] != needle[0] || hay[2 * f + 1] != needle[1]) continue;
        if (std::equal(needle.begin(), needle.end(), hay.begin() + 2 * f)) return static_cast<long>(f);
    }
    return -1;
}

class RenderStream : public SimFixture {
protected:
    // A started loopback of the speakers: what they play, with its device time.
    void startSpeakersLoopback(Ref<IAudioClient3>& loop, Ref<IAudioCaptureClient>& capture) {
        auto fmt = float48kStereo();
        activate(kSpeakers, loop);
        ASSERT_EQ(loop->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88020000, 10000000, 0, &fmt.Format, nullptr), S_OK);
        ASSERT_EQ(loop->GetService(IID_IAudioCaptureClient, capture.putVoid()), S_OK);
        ASSERT_EQ(loop->Start(), S_OK);
    }
};

TEST_F(RenderStream, ToneComesBackBitExactInTheTapAndInLoopback) {
    const std::string tapPath = root.file("speakers.wav");
    ASSERT_EQ(setEndpointTap(kSpeakers, tapPath), "");
    auto fmt = float48kStereo();

    Ref<IAudioClient3> loop;
    Ref<IAudioCaptureClient> loopCapture;
    ASSERT_NO_FATAL_FAILURE(startSpeakersLoopback(loop, loopCapture));

    Ref<IAudioClient3> out;
    activate(kSpeakers, out);
    // Buffers of a second: the whole tone fits, so no scheduling stall can underrun it.
    ASSERT_EQ(out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 10000000, 0, &fmt.Format, nullptr), S_OK);
    UINT32 buffer = 0;
    ASSERT_EQ(out->GetBufferSize(&buffer), S_OK);
    Ref<IAudioRenderClient> render;
    ASSERT_EQ(out->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);

    const std::vector<float> signal = tone(24000);
    size_t written = 0;
    std::vector<TakenPacket> looped;
    auto feed = [&] {
        UINT32 padding = 0;
        ASSERT_EQ(out->GetCurrentPadding(&padding), S_OK);
        UINT32 n = std::min<UINT32>(buffer - padding, static_cast<UINT32>(signal.size() / 2 - written));
        if (n == 0) return;
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(n, &data), S_OK);
        std::memcpy(data, signal.data() + 2 * written, n * 8);
        ASSERT_EQ(render->ReleaseBuffer(n, 0), S_OK);
        written += n;
    };
    feed();  // prefilled before Start, as the engine does
    ASSERT_EQ(written, signal.size() / 2);
    // Read before Start: the device cannot drain earlier, however late this
    // thread runs again after Start returns.
    const LONGLONG started = qpcNow();
    ASSERT_EQ(out->Start(), S_OK);
    Sleep(50);
    UINT32 padding = 0;
    ASSERT_EQ(out->GetCurrentPadding(&padding), S_OK);
    // Drains on the device clock, a period at a time: never ahead of 48 frames
    // a millisecond, give or take the period in progress at each end (a late
    // device thread may lag behind, then catches up).
    double ms = (qpcNow() - started) / 1e4;
    EXPECT_LE(double(written - padding), ms * 48.0 + 960.0);
    EXPECT_GE(written - padding, 480u);
    BYTE* tooMuch = nullptr;
    EXPECT_EQ(render->GetBuffer(buffer, &tooMuch), AUDCLNT_E_BUFFER_TOO_LARGE);
    while (written < signal.size() / 2 || padding > 0) {
        feed();
        ASSERT_EQ(takePackets(loopCapture.get(), 2, looped), S_OK);
        Sleep(5);
        ASSERT_EQ(out->GetCurrentPadding(&padding), S_OK);
    }
    Sleep(30);
    ASSERT_EQ(takePackets(loopCapture.get(), 2, looped), S_OK);
    EXPECT_EQ(out->Stop(), S_OK);
    EXPECT_EQ(loop->Stop(), S_OK);

    std::vector<float> loopSamples;
    for (const auto& p : looped) loopSamples.insert(loopSamples.end(), p.samples.begin(), p.samples.end());
    EXPECT_GE(findExact(loopSamples, signal), 0) << "loopback did not return the tone bit for bit";

    // Letting go of the machine stops its device threads, which closes the tap.
    render.reset();
    out.reset();
    loopCapture.reset();
    loop.reset();
    enumerator.reset();
    SimMachine::forgetCurrent();
    WavData tap;
    std::string error;
    ASSERT_TRUE(readWav(tapPath, tap, error)) << error;
    EXPECT_EQ(tap.rate, 48000u);
    EXPECT_EQ(tap.channels, 2);
    EXPECT_GE(findExact(tap.samples, signal), 0) << "the tap did not record the tone bit for bit";
}

// A shared stream's padding is what is still to be heard, counted down on the
// device's clock between its periods, so a block released now is heard
// padding / rate later: no sooner (nothing plays before it is released) and
// no later (no period hides between the buffer and the speaker). Releases
// fall mid-period, where a device booked a period at a time would differ.
TEST_F(RenderStream, ASharedStreamIsHeardExactlyItsPaddingAfterEachRelease) {
    std::optional<ManualClock> clock;
    clock.emplace();
    auto fmt = float48kStereo();
    Ref<IAudioClient3> loop;
    Ref<IAudioCaptureClient> loopCapture;
    ASSERT_NO_FATAL_FAILURE(startSpeakersLoopback(loop, loopCapture));
    Ref<IAudioClient3> out;
    activate(kSpeakers, out);
    ASSERT_EQ(out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &fmt.Format, nullptr), S_OK);
    Ref<IAudioRenderClient> render;
    ASSERT_EQ(out->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
    ASSERT_EQ(out->Start(), S_OK);

    // Block b: 480 frames of the value b + 1, so each is found in loopback.
    auto release = [&](int b) {
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
        std::vector<float> block(960, float(b + 1) / 8.0f);
        std::memcpy(data, block.data(), block.size() * sizeof(float));
        ASSERT_EQ(render->ReleaseBuffer(480, 0), S_OK);
    };
    auto padding = [&] {
        UINT32 p = 0;
        EXPECT_EQ(out->GetCurrentPadding(&p), S_OK);
        return p;
    };
    struct Release {
        int64_t qpc;
        UINT32 paddingBefore;
    };
    std::vector<Release> releases;
    // Block 0 onto a silent device; 1 while 0 plays; 2 after 1 ran dry; 3 at once on top of 2.
    const int64_t gaps[] = {33'000, 41'700, 180'000, 0};
    for (int b = 0; b < 4; ++b) {
        TestClock::advance(gaps[b]);
        releases.push_back({qpcNow(), padding()});
        ASSERT_NO_FATAL_FAILURE(release(b));
        if (b == 0) {
            // 2.5 ms later, mid-period, 120 of its frames have sounded.
            TestClock::advance(25'000);
            EXPECT_NEAR(double(padding()), 360.0, 1.0);
        }
    }
    EXPECT_GT(releases[1].paddingBefore, 0u);
    EXPECT_EQ(releases[2].paddingBefore, 0u);
    EXPECT_EQ(releases[3].paddingBefore, 480u);
    TestClock::advance(60 * kTicksPerMs);
    EXPECT_EQ(padding(), 0u);
    // The device thread may have been scheduled late in real time: wait
    // until loopback holds the time the last block ends.
    std::vector<TakenPacket> looped;
    const double lastEnds = double(releases[3].qpc) + 960 * 1e7 / 48000.0;
    EXPECT_TRUE(waitFor([&] {
        EXPECT_EQ(takePackets(loopCapture.get(), 2, looped), S_OK);
        return !looped.empty() && double(looped.back().qpc) + looped.back().frames * 1e7 / 48000.0 >= lastEnds;
    }));
    ASSERT_EQ(out->Stop(), S_OK);
    ASSERT_EQ(loop->Stop(), S_OK);

    // The counter time each block's first frame sounded.
    std::vector<double> heard(4, -1.0);
    for (const TakenPacket& p : looped)
        for (UINT32 k = 0; k < p.frames; ++k) {
            const int b = int(std::lround(p.samples[2 * k] * 8.0f)) - 1;
            if (b >= 0 && b < 4 && heard[size_t(b)] < 0.0) heard[size_t(b)] = double(p.qpc) + k * 1e7 / 48000.0;
        }
    const double frameTicks = 1e7 / 48000.0;
    for (int b = 0; b < 4; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        ASSERT_GE(heard[size_t(b)], 0.0) << "never heard";
        const double due = double(releases[size_t(b)].qpc) + releases[size_t(b)].paddingBefore * frameTicks;
        EXPECT_GE(heard[size_t(b)], double(releases[size_t(b)].qpc) - 1.0) << "heard before it was released";
        // The device's next frame after a release is up to one frame away
        // (its counter times are rounded to the tick).
        EXPECT_NEAR(heard[size_t(b)], due, frameTicks + 2.0) << "padding " << releases[size_t(b)].paddingBefore;
    }

    render.reset();
    out.reset();
    loopCapture.reset();
    loop.reset();
    enumerator.reset();
    SimMachine::forgetCurrent();
    clock.reset();
}

TEST_F(RenderStream, ExclusiveFormatsAlignmentAndHolders) {
    auto f32 = float48kStereo();
    auto i16 = int16_48kStereo();
    {  // The headphones accept only 44.1 kHz 16-bit in exclusive mode.
        Ref<IAudioClient3> c;
        activate(kHeadphones, c);
        EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &f32.Format, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
        EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &i16.Format, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
        EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 30000, 30000, &f32.Format, nullptr),
                  AUDCLNT_E_UNSUPPORTED_FORMAT);
        WAVEFORMATEX* closest = nullptr;
        EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &f32.Format, &closest), S_FALSE);
        ASSERT_NE(closest, nullptr);
        EXPECT_EQ(closest->nSamplesPerSec, 44100u);
        CoTaskMemFree(closest);
        ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &f32.Format, nullptr), S_OK);
    }
    // The speakers take 16-bit exclusive, but 3 ms of it is not 128-byte aligned:
    // the aligned size is readable, and a new client opens with it.
    Ref<IAudioClient3> c;
    activate(kSpeakers, c);
    EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &i16.Format, nullptr), S_OK);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 30000, 30000, &i16.Format, nullptr),
              AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    UINT32 aligned = 0;
    ASSERT_EQ(c->GetBufferSize(&aligned), S_OK);
    EXPECT_EQ(aligned, 160u);
    REFERENCE_TIME duration = static_cast<REFERENCE_TIME>(aligned * 1e7 / 48000 + 0.5);
    Ref<IAudioClient3> ex;
    activate(kSpeakers, ex);
    ASSERT_EQ(ex->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, duration, duration, &i16.Format, nullptr), S_OK);
    UINT32 frames = 0;
    ASSERT_EQ(ex->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 160u);
    // 16-bit samples reach the device as their float values.
    ASSERT_EQ(setEndpointTap(kSpeakers, root.file("exclusive.wav")), "");
    {
        Ref<IAudioRenderClient> render;
        ASSERT_EQ(ex->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
        auto* samples = reinterpret_cast<int16_t*>(data);
        for (UINT32 i = 0; i < frames; ++i) {
            samples[2 * i] = 16384;
            samples[2 * i + 1] = -8192;
        }
        ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
        ASSERT_EQ(ex->Start(), S_OK);
        UINT32 padding = frames;
        for (int i = 0; i < 100 && padding > 0; ++i) {
            Sleep(5);
            ASSERT_EQ(ex->GetCurrentPadding(&padding), S_OK);
        }
        EXPECT_EQ(padding, 0u);
        ASSERT_EQ(setEndpointTap(kSpeakers, ""), "");
        WavData tap;
        std::string error;
        for (int i = 0; i < 100 && (!readWav(root.file("exclusive.wav"), tap, error) || tap.frames() < frames); ++i) Sleep(10);
        std::vector<float> expected;
        for (UINT32 i = 0; i < frames; ++i) {
            expected.push_back(0.5f);
            expected.push_back(-0.25f);
        }
        EXPECT_GE(findExact(tap.samples, expected), 0);
        EXPECT_EQ(ex->Stop(), S_OK);
    }
    // While it is held, nobody else opens the endpoint.
    Ref<IAudioClient3> shared;
    activate(kSpeakers, shared);
    EXPECT_EQ(shared->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &f32.Format, nullptr),
              AUDCLNT_E_DEVICE_IN_USE);
    ex.reset();
    Ref<IAudioClient3> again;
    activate(kSpeakers, again);
    EXPECT_EQ(again->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 30000, 0, &f32.Format, nullptr), S_OK);
}

}  // namespace

}  // namespace render_stream_test
