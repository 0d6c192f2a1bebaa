// The voice build worker's thread: it sleeps on the voice condition between
// passes until the engine clears voiceRunning. Building voices is the persona
// code's; until a request arrives there is nothing to build.
#include "engine/core/audio_engine.h"

void AudioEngine::voiceBuildWorker(AudioEngine* engine) {
    std::unique_lock<std::mutex> lock(engine->voiceMutex);
    while (engine->voiceRunning.load()) engine->voiceWake.wait(lock);
}
