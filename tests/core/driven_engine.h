#pragma once
// An engine driven by hand: its device thread runs on its own while the
// test's thread stands in for the mix thread, one pass per call it makes.
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/device_side.h"
#include "tests/core/mix_passes_on_test_thread.h"

// openDriver: the engine opens the virtual driver's control device (buses and sources).
inline void startEngineDrivenByTest(AudioEngine& engine, MixThreadContext& context, bool openDriver = false) {
    engine.prepare(openDriver);
    engine.deviceSide->markRunning();
    engine.handOver.mixRunning.store(1);
    engine.deviceThread = std::thread(AudioEngine::deviceThreadMain, &engine);
    setUpMixThreadOnTestThread(engine.mixRecords(), context);
}

inline void stopEngineDrivenByTest(AudioEngine& engine, MixThreadContext& context) {
    engine.handOver.mixRunning.store(0);
    tearDownMixThread(engine.mixRecords(), context);
}
