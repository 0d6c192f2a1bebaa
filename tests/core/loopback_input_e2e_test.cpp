// A running engine asked for the loopback of the simulated speakers on
// channel 2: the device thread opens a loopback stream, the mix thread adopts
// it and reports the channel's input as a loopback, and nothing fails.
// (What the stream carries is judged sample by sample in the devices tests.)
#include <gtest/gtest.h>

#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"

namespace loopback_input_e2e_test {

namespace {

const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";

class LoopbackInput : public EngineSimTest {
protected:
    void TearDown() override {
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

TEST_F(LoopbackInput, SpeakersLoopbackOnChannel2IsAdoptedAsALoopbackInput) {
    auto e = newEngine();
    testing::internal::CaptureStdout();
    e->start(true);
    ASSERT_EQ(e->bindBusSource(2, kSpeakers, true, -1, 0), 0);
    EXPECT_TRUE(waitFor([&] { return e->handOver.streams.inputKind[2].load() == kInputLoopback; }));
    EXPECT_EQ(e->deviceSide->inputSlots().openFailedMask.load() & (1u << 2), 0u);
    e.reset();
    testing::internal::GetCapturedStdout();
}

}  // namespace

}  // namespace loopback_input_e2e_test
