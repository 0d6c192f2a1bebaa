// The speakers' latency as the engine reports it against what a listener
// measures: an impulse train played by the USB mic is timed at the mic (a
// second capture of it) and at the speakers (a loopback of them) on the manual
// counter. The mic's and the speakers' periods are started at several phases
// against the mix ticks; whichever way they fall, the report must say when
// the speakers play.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/core/meters/published_state.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"

namespace speaker_latency_report_test {

namespace {

using namespace impulse_timing;

// An impulse every 200 ms, longer than the path, so each arrival is matched
// to its own emission.
constexpr size_t kSpacing = 9600;
constexpr double kSpacingMs = 200.0;

struct Figures {
    double measuredMs = -1.0;
    float reportedMs = 0.0f;
    size_t impulses = 0;
};

class SpeakerLatencyReport : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        wav = root.path() + "/impulses.wav";
        std::vector<float> train(48000, 0.0f);
        for (size_t i = 0; i < train.size(); i += kSpacing) train[i] = 0.5f;
        writeMicWav(wav, train);
    }
    void TearDown() override {
        CoUninitialize();
        EngineSimTest::TearDown();
    }

    // The mic's periods start `micLeadTicks` before the speakers', and the
    // speakers' `speakersLeadTicks` before the engine and its mix ticks: each
    // device keeps the phase its first stream gave it.
    void run(int64_t micLeadTicks, int64_t speakersLeadTicks, Figures& figures) {
        ManualClock clock;
        ASSERT_EQ(setEndpointSource(kUsbMic, SourceSpec{"wav", 0.0, 0.0, wav}), "");
        {
            CaptureTap mic, speakers;
            ASSERT_TRUE(mic.open(kUsbMic, false));
            TestClock::advance(micLeadTicks);
            ASSERT_TRUE(speakers.open(kSpeakers, true));
            TestClock::advance(speakersLeadTicks);
            std::unique_ptr<AudioEngine> engine = newEngine();
            ASSERT_TRUE(startMicToBusAndSpeakers(*engine, tick));
            // Three seconds to settle the route's cushion and the estimates.
            for (int i = 0; i < 300; ++i) {
                tick();
                mic.take();
                speakers.take();
            }
            mic.got = {};
            speakers.got = {};
            for (int i = 0; i < 200; ++i) {
                tick();
                mic.take();
                speakers.take();
            }
            {
                std::lock_guard<std::mutex> lock(engine->published.statusMutex);
                figures.reportedMs = engine->published.mixStatus.hwLatencyMs;
            }
            stopOnManualClock(*engine);
            engine.reset();
            const std::vector<double> sent = impulseTimes(mic.got);
            figures.impulses = sent.size();
            figures.measuredMs = meanDelayMs(sent, impulseTimes(speakers.got), kSpacingMs);
        }
        SimMachine::forgetCurrent();
    }

    std::string wav;
};

TEST_F(SpeakerLatencyReport, FollowsWhenTheSpeakersPlayAtEveryPhaseOfTheDevicePeriods) {
    struct Phase {
        int64_t micLeadTicks, speakersLeadTicks;
    };
    // Leads in counter ticks (100 ns): the devices' period edges land on the
    // mix ticks, just after them, mid-way and just before them.
    const Phase phases[] = {{0, 0}, {25'000, 1}, {61'300, 50'000}, {99'999, 83'700}};
    for (const Phase& p : phases) {
        SCOPED_TRACE("mic lead " + std::to_string(p.micLeadTicks) + ", speakers lead " +
                     std::to_string(p.speakersLeadTicks));
        Figures f;
        ASSERT_NO_FATAL_FAILURE(run(p.micLeadTicks, p.speakersLeadTicks, f));
        std::printf("mic lead %6lld speakers lead %6lld: measured %.2f ms, reported %.2f ms (%zu impulses)\n",
                    static_cast<long long>(p.micLeadTicks), static_cast<long long>(p.speakersLeadTicks),
                    f.measuredMs, double(f.reportedMs), f.impulses);
        ASSERT_GE(f.impulses, 9u);
        ASSERT_GT(f.measuredMs, 0.0) << "no impulse reached the speakers";
        EXPECT_NEAR(double(f.reportedMs), f.measuredMs, 1.0);
    }
}

}  // namespace

}  // namespace speaker_latency_report_test
