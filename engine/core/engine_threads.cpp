// The device thread: each pass applies the queued device requests and, while
// the mix thread runs, reconciles every input and output with them; it waits
// at most 20 ms between passes and, when the engine stops, releases every
// stream before it ends.
#include "engine/core/audio_engine.h"
#include "engine/core/device_side.h"
#include "platform/win/com.h"

void AudioEngine::deviceThreadMain(AudioEngine* engine) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EngineDeviceSide& side = *engine->deviceSide;
    for (;;) {
        side.pass();
        if (!engine->deviceRunning.load()) {
            side.releaseAllStreams();
            CoUninitialize();
            return;
        }
        side.waitForWork();
    }
}
