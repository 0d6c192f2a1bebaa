#pragma once
// The server's record of the last persona request it accepted on a channel,
// which the state snapshot and the mixer-state line read. It says what was
// asked for, not whether a voice was built or runs.
#include <cstdint>
#include <string>

struct PersonaShadow {
    bool enabled = false;
    bool dspMode = false;  // a DSP chain rather than AI conversion
    std::string dspVoiceId;
    int32_t speakerId = 0;
    std::string voiceId;
};
