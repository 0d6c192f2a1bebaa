// The speakers' latency as the engine reports it against what a listener
// measures: an impulse train played by the USB mic is timed at the mic (a
// second capture of it) and at the speakers (a loopback of them) on the manual
// counter. The mic's and the speakers' periods are started at several phases
// against the mix ticks; whichever way they fall, the report must say when
// the speakers play.
#include <gtest/gtest.h>

#include <cmath>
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
// How little the report may move in a second for the path to count as settled.
constexpr float kSteadyMs = 0.1f;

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
            SimEngine engine = newEngine();
            ASSERT_TRUE(startMicToBusAndSpeakers(*engine, tick));
            const auto second = [&] {
                for (int i = 0; i < 100; ++i) {
                    tick();
                    mic.take();
                    speakers.take();
                }
                std::lock_guard<std::mutex> lock(engine->published.statusMutex);
                return engine->published.mixStatus.hwLatencyMs;
            };
            // The route eases its cushion to its target without bending the
            // pitch, from wherever the streams' real-time start left it: the
            // window is measured once a second has left the report where it was.
            float was = second();
            bool settled = false;
            for (int s = 0; s < 30 && !settled; ++s) {
                const float now = second();
                settled = s >= 2 && std::fabs(now - was) < kSteadyMs;
                was = now;
            }
            ASSERT_TRUE(settled) << "the report still moved by more than " << kSteadyMs << " ms a second";
            mic.got = {};
            speakers.got = {};
            second();
            figures.reportedMs = second();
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
