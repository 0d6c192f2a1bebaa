/*
 * Works out how many frames the player's own clock should have rendered since construction and
 * appends the shortfall to its source lane.
 */
#include "platform/sim/lane_player.h"

#include <algorithm>

#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"

LanePlayer::LanePlayer(uint32_t s, const SourceSpec& generator, uint32_t r, double clockPpm)
    : source(s), rate(r), ppm(clockPpm), startQpc(qpcNow()) {
    FormatSpec format;
    format.rate = rate;
    format.channels = 2;
    audio = makeAudioSource(generator, format, failure);
}

uint32_t LanePlayer::pump() {
    if (!audio) return 0;
    const double seconds = double(qpcNow() - startQpc) / double(kQpcFrequency);
    // Taken from the start each time, so rounding does not add up: 10 s at 44100 Hz and +100 ppm
    // gives 441044.
    const uint64_t due = uint64_t(seconds * rate * (1.0 + ppm / 1e6));
    uint32_t appended = 0;
    while (rendered < due) {
        const uint32_t frames = uint32_t(std::min<uint64_t>(due - rendered, rate));
        block.resize(size_t(frames) * 2);
        audio->fill(rendered, block.data(), frames);
        // On failure rendered stays put, so the next pump offers these frames again.
        if (!appendDriverLane(LaneKind::Source, source, block.data(), frames, rate)) return appended;
        rendered += frames;
        appended += frames;
    }
    return appended;
}
