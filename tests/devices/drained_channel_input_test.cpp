#include "engine/devices/drained_channel_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/devices/ring_plan.h"

namespace drained_channel_input_test {

namespace {

// A microphone whose clock runs ppm fast, playing a 997 Hz tone at half scale
// into a drain ring in device periods of 480 of its own frames.
struct FastMic {
    double ppm;
    uint32_t channels = 2;
    double phase = 0.0;
    double owed = 0.0;
    std::vector<float> packet = std::vector<float>(4096);

    void playOnePass(SampleRing& ring) {
        owed += 480.0 * (1.0 + ppm * 1e-6);
        const auto frames = static_cast<uint32_t>(owed);
        owed -= frames;
        for (uint32_t i = 0; i < frames; ++i) {
            const auto s = static_cast<float>(0.5 * std::sin(phase));
            phase += 2.0 * M_PI * 997.0 / (48000.0 * (1.0 + ppm * 1e-6));
            for (uint32_t c = 0; c < channels; ++c) packet[i * channels + c] = s;
        }
        ring.write(packet.data(), static_cast<uint64_t>(frames) * channels, channels);
    }
};

struct DriftRun {
    double maxBacklog = 0.0;
    double maxStep = 0.0;
    uint32_t shortPasses = 0;  // passes after warm-up with less than a pass of audio
    float ppm = 0.0f;
};

// One route reads 480 frames a pass, as the mix thread would, for the given
// number of seconds of simulated time.
DriftRun run(double ppm, uint32_t channels, int seconds) {
    const uint32_t ringFrames = planRing(kPlanDrainedCapture, 480, 0, 480).ringFrames;
    SampleRing ring;
    ring.reset(static_cast<size_t>(ringFrames) * channels, true, 480 * channels);
    DrainedChannelInput input;
    input.open(channels, ringFrames, 480);
    FastMic mic{ppm, channels};
    DriftRun result;
    float last = 0.0f;
    bool haveLast = false;
    const int passes = seconds * 100;
    for (int pass = 0; pass < passes; ++pass) {
        mic.playOnePass(ring);
        input.pull(ring, 480, 480, 0);
        const uint32_t available = input.backlogFrames();
        if (pass > 200) {
            result.maxBacklog = std::max(result.maxBacklog, static_cast<double>(available));
            if (available < 480) ++result.shortPasses;
        }
        // The route waits for its cushion before it starts reading.
        if (pass < 2) continue;
        const uint32_t take = std::min<uint32_t>(480, available);
        for (uint32_t i = 0; i < take; ++i) {
            const float s = input.pending.data()[i * channels];
            if (haveLast) result.maxStep = std::max(result.maxStep, static_cast<double>(std::fabs(s - last)));
            last = s;
            haveLast = true;
        }
        input.consume(take);
    }
    result.ppm = input.servo.ppm;
    return result;
}

TEST(DrainedChannelInput, ToneArrivesWithoutGapsOrSteps) {
    const DriftRun r = run(0.0, 2, 5);
    const double toneStep = 0.5 * 2 * M_PI * 997.0 / 48000.0;
    EXPECT_LE(r.maxStep, toneStep * 1.05);
    EXPECT_EQ(r.shortPasses, 0u);
}

TEST(DrainedChannelInput, FastMicClockIsAbsorbedAndEstimated) {
    for (double ppm : {300.0, -300.0}) {
        for (uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << ppm << " ppm, " << channels << " channels");
            const DriftRun r = run(ppm, channels, 60);
            EXPECT_LT(r.maxBacklog, 2000.0);
            EXPECT_EQ(r.shortPasses, 0u);
            EXPECT_NEAR(std::fabs(r.ppm), 300.0, 30.0);
            EXPECT_LE(r.maxStep, 0.5 * 2 * M_PI * 997.0 / 48000.0 * 1.05);
        }
    }
}

TEST(DrainedChannelInput, StarvingForMoreThan240msResetsTheResampler) {
    SampleRing ring;
    ring.reset(8192, true, 960);
    DrainedChannelInput input;
    input.open(2, 4096, 480);
    FastMic mic{0.0};
    mic.playOnePass(ring);
    EXPECT_GT(input.pull(ring, 480, 480, 0), 0u);
    for (int i = 0; i < 24; ++i) input.pull(ring, 480, 480, 0);  // 24 x 480 = 11520: not yet
    EXPECT_EQ(input.starveResets, 0u);
    input.pull(ring, 480, 480, 0);
    EXPECT_EQ(input.starveResets, 1u);
    EXPECT_EQ(input.starveFrames, 0u);
    // Re-primes on the next frames.
    mic.playOnePass(ring);
    EXPECT_GT(input.pull(ring, 480, 480, 0), 0u);
}

// The age of the newest staged frame is worked out from a stamped packet's
// capture time and its end in the ring: frames staged beyond a stamp that is
// not out yet are newer, those of a stamp further on older.
TEST(DrainedChannelInput, TheNewestStagedFramesAgeComesFromAStampAndItsPlaceInTheRing) {
    constexpr int64_t kStampQpc = 50'000'000;
    constexpr int64_t kFiveMs = 50'000;  // 240 frames
    const std::vector<float> packet(2 * 144, 0.1f);
    struct Case {
        const char* what;
        uint64_t stampEndsAt;  // ring samples
        double age;            // mix frames
    } cases[] = {
        {"stamp of the newest packet", 2 * 288, 240.0},
        {"stamp of the packet before: the newest was captured 144 frames later", 2 * 144, 96.0},
        {"stamp of a packet not staged yet", 2 * 432, 384.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRing ring;
        ring.reset(8192, true, 960);
        ring.write(packet.data(), packet.size(), 2);
        ring.write(packet.data(), packet.size(), 2);
        DrainedChannelInput input;
        input.open(2, 4096, 144);
        input.stampKnown = true;
        input.stamp = CaptureStamp{kStampQpc, c.stampEndsAt};
        input.stampNowQpc = kStampQpc + kFiveMs;
        input.pull(ring, 480, 480, 0);
        EXPECT_NEAR(input.sincePacketFrames, c.age, 1e-6);
    }
}

// The drain publishes a packet's capture time only once its samples are in
// the ring, with the ring's position after them, as one pair.
TEST(CaptureStamp, IsPublishedAfterThePacketWentIntoTheRing) {
    CaptureClockStats clock;
    DrainPacket a;
    a.devicePosition = 0, a.frames = 144, a.qpcPosition = 1000;
    DrainPacket b = a;
    b.devicePosition = 144, b.qpcPosition = 1000 + 30000;
    clock.notePacket(a);
    clock.notePacket(b);
    CaptureStamp stamp;
    EXPECT_FALSE(readCaptureStamp(clock.published, stamp)) << "noted, not yet in the ring";
    clock.noteRingEnd(576);
    ASSERT_TRUE(readCaptureStamp(clock.published, stamp));
    EXPECT_EQ(stamp.endQpc, 1000 + 30000 + 30000);
    EXPECT_EQ(stamp.endRingSamples, 576u);
}

TEST(DrainedChannelInput, NoRouteLeavesTheRatioAlone) {
    SampleRing ring;
    ring.reset(8192, true, 960);
    DrainedChannelInput input;
    input.open(2, 4096, 480);
    FastMic mic{300.0};
    for (int i = 0; i < 50; ++i) {
        mic.playOnePass(ring);
        input.pull(ring, 480, 480, -1);
    }
    EXPECT_EQ(input.driftRatio, 1.0);
    EXPECT_EQ(input.servo.ppm, 0.0f);
    EXPECT_EQ(input.servo.target, 960.0f);
}

TEST(DrainedChannelInput, SteadyStatePullAndConsumeDoNotAllocate) {
    const uint32_t ringFrames = 4096;
    SampleRing ring;
    ring.reset(ringFrames * 2, true, 960);
    DrainedChannelInput input;
    input.open(2, ringFrames, 480);
    FastMic mic{300.0};
    for (int i = 0; i < 10; ++i) {
        mic.playOnePass(ring);
        input.pull(ring, 480, 480, 0);
        input.consume(std::min<uint32_t>(480, input.backlogFrames()));
    }
    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        for (int i = 0; i < 500; ++i) {
            mic.playOnePass(ring);
            input.pull(ring, 480, 480, 0);
            input.consume(std::min<uint32_t>(480, input.backlogFrames()));
        }
    }
    EXPECT_EQ(target.events.load(), 0u);
}

}  // namespace

}  // namespace drained_channel_input_test
