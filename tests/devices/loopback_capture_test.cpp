// Loopback inputs: the plan a render endpoint's buffer gives, and a loopback
// stream of the simulated speakers carrying what another application renders
// into them, on the manual clock.
#include "engine/devices/loopback_capture_open.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/devices/capture_slot_streams.h"
#include "tests/devices/device_machine.h"
#include "tests/support/manual_clock.h"

namespace loopback_capture_test {

namespace {

// Best normalised cross-correlation of b against a over lags 0..maxLag (b later than a).
// The best normalised correlation of b against a, b lagging by up to maxLag
// frames either way (the drift resampler starts one frame in).
double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, int64_t maxLag, int64_t& lagOut) {
    double best = -1.0;
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        const int64_t from = std::max<int64_t>(0, -lag);
        const int64_t to = std::min<int64_t>(int64_t(a.size()), int64_t(b.size()) - lag);
        double ab = 0, aa = 0, bb = 0;
        for (int64_t i = from; i < to; ++i) {
            ab += double(a[size_t(i)]) * b[size_t(i + lag)];
            aa += double(a[size_t(i)]) * a[size_t(i)];
            bb += double(b[size_t(i + lag)]) * b[size_t(i + lag)];
        }
        const double r = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
        if (r > best) {
            best = r;
            lagOut = lag;
        }
    }
    return best;
}

class LoopbackCapture : public DeviceMachine {
protected:
    void SetUp() override {
        DeviceMachine::SetUp();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        CoUninitialize();
        DeviceMachine::TearDown();
    }
};

}  // namespace

TEST(LoopbackPlan, BufferDecidesResizeAndPullCapacity) {
    struct Case {
        uint32_t period, buffer, pass;
        uint32_t minBuffer, pullCapacity;
    };
    const Case cases[] = {
        {480, 1056, 480, 0, 2574},     // a 10 ms period: no resize
        {480, 900, 480, 960, 2574},    // short of one pass plus one period
        {480, 4800, 1440, 0, 4808 + 16 + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        const RingPlan plan = planRing(kPlanLoopback, c.period, c.buffer, c.pass);
        EXPECT_EQ(plan.minBufferFrames, c.minBuffer);
        EXPECT_EQ(loopbackPullCapacity(c.buffer), c.pullCapacity);
    }
}

TEST_F(LoopbackCapture, SpeakersLoopbackCarriesWhatAnotherApplicationRenders) {
    ManualClock clock;
    CaptureSlotStreams streams(7, 480, nullptr);
    DeviceSlot slot;
    slot.request.kind = kRequestLoopback;
    slot.request.endpointId = kSpeakersId;
    ASSERT_TRUE(streams.open(2, slot));
    EXPECT_EQ(slot.plan.mode, kPlanLoopback);
    EXPECT_EQ(slot.plan.periodFrames, 480u);
    EXPECT_EQ(slot.plan.passFrames, 480u);
    EXPECT_EQ(slot.pullCapacity, loopbackPullCapacity(slot.plan.bufferFrames));
    ASSERT_GE(streams.openLog.count, 1u);
    const EngineEvent& planned = streams.openLog.records[streams.openLog.count - 1];
    EXPECT_EQ(planned.code, kEventLoopbackPlanned);
    EXPECT_EQ(planned.args[0], 48000u);
    EXPECT_EQ(planned.args[2], 2u);
    EXPECT_EQ(planned.args[3], 480u);
    StreamState* s = streams.stream(2);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->device.loopback);
    EXPECT_EQ(s->device.inputKind, kInputLoopback);
    EXPECT_TRUE(s->device.driftActive) << "the render clock is not the mix clock";
    EXPECT_FALSE(streams.planOutdated(slot));
    ASSERT_LT(slot.plan.bufferFrames, 2048u + 480u);
    streams.setPassFrames(2048);
    EXPECT_TRUE(streams.planOutdated(slot)) << "a 2048-frame pass needs a larger buffer";
    streams.setPassFrames(480);

    // Another application plays noise into the speakers.
    ComRef<IMMDeviceEnumerator> enumerator;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               enumerator.putVoid()),
              S_OK);
    ComRef<IMMDevice> speakers;
    ASSERT_EQ(enumerator->GetDevice(deviceNameToWide(kSpeakersId).c_str(), speakers.put()), S_OK);
    ComRef<IAudioClient> app;
    ASSERT_EQ(speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, app.putVoid()), S_OK);
    const WAVEFORMATEXTENSIBLE format = captureFormat();
    ASSERT_EQ(app->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88000000, 10000000, 0, &format.Format, nullptr), S_OK);
    ComRef<IAudioRenderClient> render;
    ASSERT_EQ(app->GetService(IID_IAudioRenderClient, render.putVoid()), S_OK);
    ASSERT_EQ(app->Start(), S_OK);

    // The speakers' device thread, started by the loopback stream and woken
    // again by the application's start, must be waiting for its next period
    // before the clock moves: the clock does not wait for a thread that is
    // still starting, which would then begin where the clock already was,
    // as many periods behind the application as the loop had got ahead.
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() > 0; }));

    std::mt19937 gen(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> played, heard;
    for (int tick = 0; tick < 100; ++tick) {
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
        auto* samples = reinterpret_cast<float*>(data);
        for (int i = 0; i < 480; ++i) {
            samples[2 * i] = noise(gen);
            samples[2 * i + 1] = -samples[2 * i];
            played.push_back(samples[2 * i]);
        }
        ASSERT_EQ(render->ReleaseBuffer(480, 0), S_OK);
        TestClock::advanceMs(10);
        // No route reads it: the drift ratio stays at 1 and the stream is carried frame for frame.
        s->mix.drift.pull(s->mix.inlinePull, 480, 480, -1);
        const PendingBuffer& pending = s->mix.pending;
        for (uint32_t f = 0; f < pending.frames(); ++f) {
            heard.push_back(pending.data()[2 * f]);
            ASSERT_EQ(pending.data()[2 * f + 1], -pending.data()[2 * f]);
        }
        s->mix.pending.consume(pending.frames());
    }
    app->Stop();
    ASSERT_GT(heard.size(), 48000u * 8 / 10);
    int64_t lag = 0;
    EXPECT_GT(bestCorrelation(played, heard, 4800, lag), 0.99);
    EXPECT_FALSE(s->lost.load());
}

}  // namespace loopback_capture_test
