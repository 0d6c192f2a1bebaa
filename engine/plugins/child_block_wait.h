#pragma once
// The wait at the top of both hosting children's audio loops. While the
// engine's blocks come regularly it sleeps on a timer to just after the next
// round is due (BlockCadence), so the engine's event set finds nobody asleep
// and costs its mix thread no kernel wake; otherwise, and whenever a timed
// wake finds nothing, it waits on the shared event. Every return is one wake,
// counted in the header's wakeCount.
#include <cstdint>

#include "engine/plugins/block_cadence.h"
#include "engine/plugins/worker_link_layout.h"
#include "platform/win/handles.h"

class ChildBlockWaiter {
public:
    // The clock timed waits run on; tests drive it by hand.
    struct Clock {
        virtual ~Clock() = default;
        virtual int64_t nowNs() = 0;
        virtual void sleepUntilNs(int64_t dueNs) = 0;
    };
    static constexpr DWORD kEventWaitMs = 250;

    // Without a clock the waits run on the steady clock.
    ChildBlockWaiter(LinkHeader& header, HANDLE event, uint32_t sampleRate, Clock* clock = nullptr);

    // WAIT_OBJECT_0 when blocks may be waiting or the event was set (its
    // signal is taken either way), WAIT_TIMEOUT when neither.
    DWORD wait();

    const BlockCadence& cadence() const { return rounds; }

private:
    int64_t framesSinceLastLook();

    LinkHeader& header;
    HANDLE event;
    Clock* clock;
    BlockCadence rounds;
    uint64_t lastSeenSeq = 0;
};
