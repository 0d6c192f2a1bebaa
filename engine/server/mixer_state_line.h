#pragma once
// The one-line summary of the whole mixer that the console gets after a mixer
// or persona change: routes, volumes, flags and voice per channel, the output
// strips and the align flags. The monitor tick decides when it is printed.
#include <cstdint>
#include <string>

#include "engine/voices/voice_preset.h"

class EngineServer;
struct PersonaShadow;

struct MixerStateRecord {
    static constexpr int kSlots = 16;

    int32_t channelCount = 0;
    int32_t stripCount = 0;
    int32_t busCount = 0;
    bool routeEnabled[kSlots][kSlots] = {};
    float routeGain[kSlots][kSlots] = {};
    float channelVolume[kSlots] = {};
    bool channelMuted[kSlots] = {};
    bool channelSoloed[kSlots] = {};
    bool channelMono[kSlots] = {};
    int32_t channelOffsetMs[kSlots] = {};
    bool personaOn[kSlots] = {};
    std::string voiceLabel[kSlots];
    float outputVolume[kSlots] = {};
    bool outputMuted[kSlots] = {};
    bool channelAlign = false;
    bool busAlign[kSlots] = {};
};

// One printf-style value through a 512-byte buffer: at most 511 characters,
// the empty text when formatting fails or gives nothing.
std::string formatDouble(const char* format, double value);
std::string formatInt64(const char* format, int64_t value);

// "-inf" for a value that is not a positive finite number, else the level in
// dB to the nearest half decibel with one decimal ("0.0", never "-0.0").
std::string decibelText(double linear);

// The label a channel's persona shows while it is on: "ai:speaker<n>", a
// built-in voice's id from the catalog, or "custom".
std::string personaVoiceLabel(const PersonaShadow& entry, const VoiceCatalog& catalog);

std::string formatMixerStateLine(const MixerStateRecord& record);

// The line as the engine stands now (without the tag or a line end). Level
// thread; takes the engine mutex and then the persona mutex, never both.
std::string snapshotMixerState(EngineServer& server);
