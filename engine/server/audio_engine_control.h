#pragma once
// The server's MixerControl over the real audio engine.
#include <memory>

#include "engine/server/mixer_control.h"

class AudioEngine;

std::unique_ptr<MixerControl> makeAudioEngineControl(AudioEngine& engine);
