#pragma once
// The server's PersonaControl over the real audio engine.
#include <memory>

#include "engine/server/persona_control.h"

class AudioEngine;

std::unique_ptr<PersonaControl> makeAudioEnginePersona(AudioEngine& engine);
