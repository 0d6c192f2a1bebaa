#pragma once
// An engine driven by hand: its device thread runs on its own while the
// test's thread stands in for the mix thread, one pass per call it makes.
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/device_side.h"
#include "tests/core/mix_passes_on_test_thread.h"

inline void startEngineDrivenByTest(AudioEngine& engine, MixThreadContext& context) {
    engine.prepare(false);
    engine.deviceSide->markRunning();
    engine.handOver.mixRunning.store(1);
    engine.deviceThread = std::thread(AudioEngine::deviceThreadMain, &engine);
    setUpMixThreadOnTestThread(engine.mixRecords(), context);
}

inline void stopEngineDrivenByTest(AudioEngine& engine, MixThreadContext& context) {
    engine.handOver.mixRunning.store(0);
    tearDownMixThread(engine.mixRecords(), context);
}
