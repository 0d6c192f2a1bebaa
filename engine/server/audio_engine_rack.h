#pragma once
// The server's RackControl over the real audio engine.
#include <memory>

#include "engine/server/rack_control.h"

class AudioEngine;

std::unique_ptr<RackControl> makeAudioEngineRack(AudioEngine& engine);
