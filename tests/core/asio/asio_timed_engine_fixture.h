#pragma once
// The ASIO engine of asio_engine_fixture.h on the manual performance counter:
// the test moves time on a block at a time, switches the driver at the end of
// it and runs the pass that switch paces. The webcam mic, the speakers and
// the virtual driver's buses follow the same counter, so each pass finds
// exactly the audio its block of time made due, however late a busy machine
// lets the test's thread run.
#include <functional>

#include "tests/core/asio/asio_engine_fixture.h"
#include "tests/support/manual_clock.h"

class AsioTimedEngineTest : public AsioEngineTest {
protected:
    // `frames` at 48 kHz. Time is kept in frames so that blocks whose length
    // is no whole number of ticks (64 frames are 13333.3) add up exactly.
    void advanceFrames(uint64_t frames) {
        framesElapsed += frames;
        const int64_t due = origin + int64_t(framesElapsed * uint64_t(kQpcFrequency) / 48000);
        TestClock::advance(due - TestClock::now());
    }
    void advanceMs(int64_t ms) { advanceFrames(uint64_t(ms) * 48); }

    // A block of time, the switch that ends it and the pass it paces.
    void blockAndPass() {
        advanceFrames(uint64_t(block));
        ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 1), 1);
        passOnSwitch();
    }
    // While streams open or the master restarts: blocks of time, a switch
    // when the driver runs, and a pass each. They come a millisecond of real
    // time apart, so that the device thread's opens, which take real time,
    // keep up with the clock (ten seconds of it at most). The passes do not
    // wait for their tick: the master they would wait on may be replaced
    // under them, and its time-out is time only this thread can move.
    bool blocksUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 10000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            advanceFrames(uint64_t(block));
            stepSimAsioDriver(kAcmeDriver, 1);
            runMixPass(engine->mixRecords(), context, false);
        }
        return done();
    }
    // `ms` of blocks, each with its switch and pass.
    void play(int ms) {
        for (long frames = 0; frames < long(ms) * 48 && !HasFatalFailure(); frames += block) blockAndPass();
    }
    // The pass waits for the switch the test made, as the mix thread does.
    // On the timer it would wait for time only this thread can move: it
    // goes on at once instead and covers the time moved since the pass before.
    void passOnSwitch() { runMixPass(engine->mixRecords(), context, clockSource() == MixClockSource::asio); }

    ManualClock clock;  // installed before the engine starts its threads
    const int64_t origin = TestClock::now();
    uint64_t framesElapsed = 0;
};
