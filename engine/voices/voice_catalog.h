#pragma once
// The engine's fixed list of built-in voices, built once on first use and
// never changed. Read on control threads only.
#include <string_view>

#include "engine/voices/voice_preset.h"

// The catalog; the first call builds it (concurrent first callers wait for
// that one build), every call returns the same list.
const VoiceCatalog& voiceCatalog();

// The entry whose id has exactly these bytes (case-sensitive, no trimming);
// null for an empty or unknown id.
const VoicePreset* findVoice(const VoiceCatalog& catalog, std::string_view id);

// How the mixer state names a channel's DSP voice: a built-in voice's id as it
// is, any other id (an empty one too) "custom".
std::string_view dspVoiceLabel(std::string_view dspVoiceId);
