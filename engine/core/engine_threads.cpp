// The device thread's and the mix thread's loops as far as the engine object
// needs them: both start with the engine and end on their running flags. The
// mix thread applies queued commands every 10 ms.
#include <chrono>

#include "engine/core/audio_engine.h"
#include "engine/core/command_step.h"
#include "platform/win/clock.h"

void AudioEngine::deviceThreadMain(AudioEngine* engine) {
    std::unique_lock<std::mutex> lock(engine->deviceMutex);
    while (engine->deviceRunning.load()) engine->deviceWake.wait_for(lock, std::chrono::milliseconds(20));
}

void AudioEngine::mixThreadMain(AudioEngine* engine) {
    CommandStep step;
    while (engine->mixRunning.load()) {
        runCommandStep(*engine, step, nullptr, 0);
        engine->passCounter.fetch_add(1, std::memory_order_relaxed);
        Sleep(10);
    }
}
