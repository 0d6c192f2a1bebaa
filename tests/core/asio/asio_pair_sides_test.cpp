// The sides of the interface's input pair, on the driver's stepped clock at
// 256 frames: two channels on the two sides of the pair play on the same
// frame, a channel's own outputs hearing each block on the next switch
// whichever of the two owns the stream; and a mono mic on the pair's first
// input, whose second input is silent, is heard on both sides of a channel
// that takes both. A slow sine on the inputs, read back from the output
// buffers, gives the delay in frames whatever the load.
#include <cmath>
#include <string>
#include <vector>

#include "tests/core/asio/asio_engine_fixture.h"
#include "tests/support/sine_delay.h"

namespace asio_pair_sides_test {

namespace {

constexpr double kSineHz = 10.0;
constexpr uint32_t kOwner = 0, kFollower = 1;
constexpr long kOut1 = 2, kOut2 = 3;  // the output channels' buffers follow the two inputs

class AsioPairSides : public AsioEngineTest {
protected:
    void SetUp() override {
        block = 256;
        AsioEngineTest::SetUp();
        changeSimAsioDriver(kAcmeDriver, [&](SimAsioDriverSetup& s) {
            s.minSize = s.maxSize = s.preferredSize = block;
            s.inputFrequency = kSineHz;
        });
    }
    void bindSide(uint32_t channel, int32_t side) {
        ASSERT_EQ(engine->bindBusSource(channel, kAcmeMic, false, -1, side), 0);
    }
    bool followerLinked() const {
        const StreamState* owner = engine->mix.channelInputs[kOwner].stream;
        return owner && owner->link.followerCount == 1 && owner->link.followerChannels[0] == int32_t(kFollower);
    }
    void switchAndPassCounted() {
        switchAndPass();
        ++switches;
    }
    // One output buffer channel over the next `count` switches, and the frame
    // at which it starts.
    std::vector<float> record(long bufferIndex, int count, uint64_t& first) {
        std::vector<float> out;
        for (int i = 0; i < count; ++i) {
            switchAndPassCounted();
            // The half just switched: the driver alternates, starting with half 0.
            const long half = long((switches - 1) % 2);
            const auto* samples = static_cast<const int32_t*>(simAsioDriverBuffer(kAcmeDriver, bufferIndex, half));
            if (!samples) return {};
            if (out.empty()) first = (switches - 1) * uint64_t(block);
            for (long k = 0; k < block; ++k) out.push_back(float(double(samples[k]) / 2147483648.0));
        }
        return out;
    }
    double delayOn(long bufferIndex, int count) {
        uint64_t first = 0;
        const std::vector<float> out = record(bufferIndex, count, first);
        return out.empty() ? -1.0 : sineDelayFrames(out, first, kSineHz, 48000.0);
    }

    uint64_t switches = 0;
};

// Either channel alone on the interface's speakers, its route set before the
// pair starts: the follower takes its owner's frames on the owner's pace.
class AsioPairSideHeard : public AsioPairSides, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AsioPairSideHeard, EachBlockPlaysOnTheNextSwitch) {
    const uint32_t heard = GetParam();
    startDrivenEngine();
    bindSide(kOwner, 1);
    bindSide(kFollower, 2);
    engine->setOutputDevice(0, kAcmeSpeakers);
    engine->setRoute(heard, 0, true);
    ASSERT_TRUE(passUntil([&] {
        return inputKind(kOwner) == kInputAsio && inputKind(kFollower) == kInputAsio && outputKind(0) == 2 &&
               followerLinked();
    }));
    for (int i = 0; i < 40; ++i) switchAndPassCounted();
    EXPECT_NEAR(delayOn(kOut1, 200), double(block), 0.01);
    EXPECT_NEAR(delayOn(kOut2, 200), double(block), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Channels, AsioPairSideHeard, ::testing::Values(kOwner, kFollower),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::string(info.param == kOwner ? "Owner" : "Follower");
                         });

// The driver cannot decode the second input, so it reads as silence.
TEST_F(AsioPairSides, AMonoMicOnTheFirstInputIsHeardOnBothSides) {
    ASSERT_EQ(changeSimAsioDriver(kAcmeDriver, [](SimAsioDriverSetup& s) { s.inputs[1].type = ASIOSTDSDInt8LSB1; }),
              "");
    startDrivenEngine();
    bindSide(kOwner, 0);
    engine->setOutputDevice(0, kAcmeSpeakers);
    engine->setRoute(kOwner, 0, true);
    ASSERT_TRUE(passUntil([&] { return inputKind(kOwner) == kInputAsio && outputKind(0) == 2; }));
    for (int i = 0; i < 40; ++i) switchAndPassCounted();
    uint64_t first = 0;
    float peak = 0.0f;
    for (float v : record(kOut2, 20, first)) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.25f) << "the right side carries the mic";
    EXPECT_NEAR(delayOn(kOut2, 200), double(block), 0.01);
    EXPECT_NEAR(delayOn(kOut1, 200), double(block), 0.01);
}

}  // namespace

}  // namespace asio_pair_sides_test
