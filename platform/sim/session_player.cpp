#include "platform/sim/session_player.h"

#include <algorithm>
#include <vector>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"

namespace {

constexpr uint32_t kRate = 48000;
// An application renders this far ahead of the endpoint's clock, as a shared
// stream's buffer lets it, so a late turn of its thread leaves no gap.
constexpr uint64_t kLeadFrames = kRate / 10;

// The source lane of the endpoint the process's first live session is on.
int sourceOfProcess(DWORD pid) {
    for (const SimAudioSession& session : audioSessionsOfProcess(pid)) {
        if (session.state == AudioSessionStateExpired) continue;
        for (uint32_t n = 0; n < kLaneCount; ++n)
            if (session.endpointId == virtualDriverEndpointId(LaneKind::Source, n)) return int(n);
        return -1;
    }
    return -1;
}

}  // namespace

SessionPlayer::SessionPlayer(DWORD p, const SourceSpec& g) : pid(p), generator(g), startQpc(qpcNow()) {
    FormatSpec format;
    format.rate = kRate;
    format.channels = 2;
    audio = makeAudioSource(generator, format, failure);
    if (!audio && failure.empty()) failure = "no audio source";
}

SessionPlayer::~SessionPlayer() = default;

uint32_t SessionPlayer::pump() {
    if (!audio) return 0;
    const uint64_t due = uint64_t(double(qpcNow() - startQpc) / double(kQpcFrequency) * kRate) + kLeadFrames;
    const int source = sourceOfProcess(pid);
    currentSource = source;
    if (source < 0) {
        // Heard elsewhere, or nowhere: the application's clock runs on all the same.
        rendered = due;
        return 0;
    }
    uint32_t appended = 0;
    std::vector<float> block;
    while (rendered < due) {
        const uint32_t frames = uint32_t(std::min<uint64_t>(due - rendered, kRate));
        block.resize(size_t(frames) * 2);
        audio->fill(rendered, block.data(), frames);
        if (!appendDriverLane(LaneKind::Source, uint32_t(source), block.data(), frames, kRate)) return appended;
        rendered += frames;
        appended += frames;
    }
    return appended;
}
