#pragma once
// A simulated application playing into one of the virtual driver's source
// lanes on a sample clock of its own: nominal rate x (1 + ppm / 10^6) frames
// per second of the shared performance counter. Each pump appends what its
// clock has rendered since the last one, so a test (or `vocari-sim`) decides
// when it runs and the lane sees the player's drift.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/audio_source.h"

class LanePlayer {
public:
    // rate: the application's own stream rate (the driver converts it to the lane's 48000).
    LanePlayer(uint32_t source, const SourceSpec& generator, uint32_t rate, double ppm);

    bool ok() const { return audio != nullptr; }
    const std::string& error() const { return failure; }
    // Appends the frames rendered since the previous pump (since construction
    // for the first); returns them, or 0 when the driver is not installed.
    uint32_t pump();
    // Frames rendered so far.
    uint64_t position() const { return rendered; }

private:
    uint32_t source;
    uint32_t rate;
    double ppm;
    int64_t startQpc;
    uint64_t rendered = 0;
    std::shared_ptr<const AudioSource> audio;
    std::string failure;
    std::vector<float> block;
};
