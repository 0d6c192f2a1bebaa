// How long the interface's input takes to reach its own output through the
// mix, on the driver's stepped clock: a slow sine on the first input pair is
// routed to the first output pair, and its phase in the output buffers
// against the input buffers gives the delay in frames, whatever the load.
#include <cmath>
#include <cstring>

#include "tests/core/asio/asio_engine_fixture.h"
#include "tests/support/sine_delay.h"

namespace asio_in_to_out_delay_test {

namespace {

constexpr double kSineHz = 10.0;

class AsioInToOut : public AsioEngineTest, public ::testing::WithParamInterface<long> {
protected:
    void SetUp() override {
        block = GetParam();
        AsioEngineTest::SetUp();
        changeSimAsioDriver(kAcmeDriver, [&](SimAsioDriverSetup& s) {
            s.minSize = s.maxSize = s.preferredSize = block;
            s.inputFrequency = kSineHz;
        });
    }
    void openInterface(bool routeFirst) {
        startDrivenEngine();
        bindMic(0, kAcmeMic);
        engine->setOutputDevice(0, kAcmeSpeakers);
        if (routeFirst) engine->setRoute(0, 0, true);
        ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(0) == 2; }));
    }
    void switchAndPassCounted() {
        switchAndPass();
        ++switches;
    }
    // The frames between a sample entering the input buffers and leaving in
    // the output buffers, over `count` switches.
    double measureDelay(int count) {
        std::vector<float> out;
        uint64_t firstOut = 0;
        for (int i = 0; i < count; ++i) {
            switchAndPassCounted();
            // The half just switched: the driver alternates, starting with half 0.
            const long half = long((switches - 1) % 2);
            const auto* samples = static_cast<const int32_t*>(simAsioDriverBuffer(kAcmeDriver, 2, half));
            if (!samples) return -1.0;
            if (out.empty()) firstOut = (switches - 1) * uint64_t(block);
            for (long k = 0; k < block; ++k) out.push_back(float(double(samples[k]) / 2147483648.0));
        }
        return sineDelayFrames(out, firstOut, kSineHz, 48000.0);
    }

    uint64_t switches = 0;
};

// The mix plays each input block on the next switch: one block in the
// buffers, two with the output half's own playing time, at 64 to 2048 frames.
TEST_P(AsioInToOut, ARouteSetBeforeTheInterfaceStartsPlaysEachBlockOnTheNextSwitch) {
    openInterface(true);
    for (int i = 0; i < 20; ++i) switchAndPassCounted();
    EXPECT_NEAR(measureDelay(200), double(block), 0.01);
    const RouteState& route = engine->mix.routeState.at(0, 0);
    EXPECT_EQ(engine->mix.channelInputs[0].stream->mix.pending.frames(), route.readPosition)
        << "nothing stands unread after a pass";
}

// A route switched on while the input already runs starts a pass behind the
// newest frame the mix holds, so it is heard two blocks after its input, then
// plays each block as it comes: nothing grows and nothing is lost.
TEST_P(AsioInToOut, ARouteSetWhileTheInputRunsIsHeardTwoBlocksLate) {
    openInterface(false);
    for (int i = 0; i < 20; ++i) switchAndPassCounted();
    engine->setRoute(0, 0, true);
    for (int i = 0; i < 20; ++i) switchAndPassCounted();
    const double first = measureDelay(200);
    EXPECT_NEAR(first, double(2 * block), 0.01);
    EXPECT_NEAR(measureDelay(200), first, 0.01) << "the delay holds";
}

INSTANTIATE_TEST_SUITE_P(Blocks, AsioInToOut, ::testing::Values(64L, 128L, 256L, 1024L, 2048L));

}  // namespace

}  // namespace asio_in_to_out_delay_test
