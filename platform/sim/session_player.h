#pragma once
// A simulated application playing a generator into its audio session. The
// sound goes wherever the process's first live session is now, so when the
// per-app policy moves the session, the sound moves with it. Only the virtual
// driver's source endpoints carry it anywhere (into their source lanes); on
// any other endpoint it plays into nothing the machine keeps. Pumped like
// LanePlayer: each pump renders what the application's clock has produced,
// 100 ms ahead, as an application fills its stream's buffer.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sim/audio_source.h"
#include "platform/win/types.h"

class SessionPlayer {
public:
    SessionPlayer(DWORD pid, const SourceSpec& generator);
    ~SessionPlayer();

    bool ok() const { return failure.empty(); }
    const std::string& error() const { return failure; }
    // Renders up to now; returns the frames that reached a source lane.
    uint32_t pump();
    // The source lane the session plays into now, -1 when none.
    int source() const { return currentSource; }

private:
    DWORD pid;
    SourceSpec generator;
    int64_t startQpc;
    uint64_t rendered = 0;
    int currentSource = -1;
    std::shared_ptr<const AudioSource> audio;
    std::string failure;
};
