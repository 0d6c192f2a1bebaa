// The device thread's loop as far as the engine object needs it: it starts
// with the engine and ends on its running flag.
#include <chrono>

#include "engine/core/audio_engine.h"

void AudioEngine::deviceThreadMain(AudioEngine* engine) {
    std::unique_lock<std::mutex> lock(engine->deviceMutex);
    while (engine->deviceRunning.load()) engine->deviceWake.wait_for(lock, std::chrono::milliseconds(20));
}
