#pragma once
// A private simulated machine per test (its own VOCARI_SIM_ROOT, the driver
// installed as on the default machine, no injected timer or scheduler faults),
// and a quiet engine for it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "platform/sim/mmcss_faults.h"
#include "platform/sim/timer_faults.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

class EngineSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        clearTimerFaults();
        injectMmcssFailure(0);
    }
    void TearDown() override {
        clearTimerFaults();
        injectMmcssFailure(0);
        releaseDriverSharedMemory();
    }

public:
    // An engine that stops its mix thread on the manual clock before it goes:
    // a test that ends early (a failed assertion) leaves that thread waiting
    // for a tick, which the engine's own stop would wait for forever.
    struct StopsOnManualClock {
        void operator()(AudioEngine* e) const {
            if (TestClock::installed() && e->mixThread.joinable()) stopOnManualClock(*e);
            delete e;
        }
    };
    using SimEngine = std::unique_ptr<AudioEngine, StopsOnManualClock>;

    static SimEngine newEngine() {
        return SimEngine(new AudioEngine(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                         std::vector<DeviceInfo>{}));
    }
    static bool waitFor(const std::function<bool()>& done, double seconds = 5.0) {
        return ::waitFor(done, std::chrono::milliseconds(int64_t(seconds * 1000.0)));
    }

    // On the manual clock: the mix thread's first tick, due at the timer's
    // first due time (1 ms out, on the system tick for a standard timer) or at
    // the end of its first 10 ms sleep. Another thread's due time may come
    // first (an endpoint's period, once the device thread, which works in real
    // time, has opened a stream): the clock moves to each in turn until the mix
    // thread has taken its tick, and the test waits for the pass it paces.
    // A step is taken only while the mix thread waits: one taken while it ran
    // (woken by another thread's signal) would not wait for it, and the next
    // step would hand it a second tick before it had counted the first.
    static bool firstPass(const AudioEngine& e) {
        const int64_t start = qpcNow();
        const uint64_t before = e.published.health.clock.ticks.read();
        const auto deadline = std::chrono::steady_clock::now() + kThreadWaitLimit;
        while (e.published.health.clock.ticks.read() == before) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The mix thread's own time-out (100 ms) is no tick: only an earlier due time is.
            const auto due = TestClock::nextDue();
            const bool mixWaits = TestClock::inTimedWait(e.mixThread.get_id());
            const int64_t ahead = mixWaits && due && *due < start + 100 * kTicksPerMs ? *due - qpcNow() : 0;
            if (ahead > 0)
                TestClock::advance(ahead);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return ::waitFor(
            [&] { return e.published.health.clock.ticks.read() == before + 1 && e.mixPassCount() == before + 2; },
            kThreadWaitLimit);
    }
    // What a test shows when a pass never came: where the manual clock stands,
    // what it would move to next, and how far the mix thread got.
    static std::string passState(const AudioEngine& e) {
        const auto due = TestClock::nextDue();
        return "clock at " + std::to_string(qpcNow()) + ", next due " + (due ? std::to_string(*due) : "none") +
               ", " + std::to_string(TestClock::timedWaits()) + " timed waits, " +
               std::to_string(e.published.health.clock.ticks.read()) + " mix ticks, " +
               std::to_string(e.mixPassCount()) + " passes";
    }
    // Every later tick comes 10 ms after the one before.
    static bool nextPass(const AudioEngine& e) {
        return waitsUntil(qpcNow() + kPassTicks) && passAfter(e, kPassTicks);
    }
    // A tick `ms` late (a machine too busy to fire the mix thread's timer
    // on time): the pass covers its ceiling of frames and skips the rest, a
    // mix stall.
    static bool latePass(const AudioEngine& e, int64_t ms) {
        const uint64_t before = e.published.health.clock.skips.read();
        injectLateTimerFires(1, uint32_t(ms));
        TestClock::advance(kPassTicks + ms * kTicksPerMs);
        return ::waitFor([&] { return e.published.health.clock.skips.read() > before; }, kThreadWaitLimit);
    }
    // Stops the mix thread on the manual clock: it ends after the pass it is
    // in, which the next tick lets through (two when that pass had not begun
    // its wait yet).
    static void stopOnManualClock(AudioEngine& e) {
        e.handOver.mixRunning.store(0);
        do {
            TestClock::advance(kPassTicks);
        } while (!::waitFor([&] { return e.handOver.mixExited.load(); }, std::chrono::milliseconds(20)));
        e.joinWorkers();
    }
    static constexpr int64_t kPassTicks = 10 * kTicksPerMs;

    // One mix tick of the manual counter: the devices play their periods and
    // the mix thread its pass before it returns.
    static void tick() { TestClock::advance(kPassTicks); }

    // The device thread opens streams in its own (real) time while the mix
    // thread adopts them on its ticks. The clock stands still until every
    // listed stream is offered: the threads an open starts (the drain, the
    // endpoint's) come up in real time, and ticks that ran on meanwhile would
    // overflow a mic's few-period buffer before anyone drained it. It then
    // ticks until the mix thread runs them all. A loaded machine may take its
    // time over the opens; the clock never moves on without them.
    static bool adoptStreams(const AudioEngine& e, std::initializer_list<uint32_t> inputs,
                             std::initializer_list<uint32_t> outputs = {}) {
        const StreamHandOver& streams = e.handOver.streams;
        const auto each = [&](const auto& holds) {
            for (uint32_t c : inputs)
                if (!holds(streams.inputs[c])) return false;
            for (uint32_t o : outputs)
                if (!holds(streams.outputs[o])) return false;
            return true;
        };
        const auto running = [](const auto& slot) { return slot.active.load(); };
        const auto offered = [](const auto& slot) { return slot.offered.load() != nullptr || slot.active.load(); };
        if (!::waitFor([&] { return each(offered); }, std::chrono::seconds(60))) return false;
        return tickUntil([&] { return each(running); });
    }
    // Ticks a millisecond of real time apart, so that the device thread keeps
    // up with the mix thread, until `done`. The bound is real time, not a
    // count of ticks: a device thread slowed down (an instrumented build, a
    // busy machine) lets more ticks by before it gets there.
    static bool tickUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kThreadWaitLimit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            tick();
        }
        return done();
    }

private:
    // How long a test waits for the mix thread to reach its next wait: on a
    // loaded machine a thread's first pass, with its first page faults, can
    // take seconds. Only a thread that never gets there fails the test.
    static constexpr std::chrono::milliseconds kThreadWaitLimit{60000};

    // A pass is over once the next one has begun: the pass count moves before
    // the wait for a tick, the tick count after it. Until then the pass may
    // still read the clock, which must not move under it.
    static bool passAfter(const AudioEngine& e, int64_t ticks) {
        const uint64_t before = e.published.health.clock.ticks.read();
        TestClock::advance(ticks);
        return ::waitFor(
            [&] { return e.published.health.clock.ticks.read() == before + 1 && e.mixPassCount() == before + 2; },
            kThreadWaitLimit);
    }

protected:
    TempDir root;
};
