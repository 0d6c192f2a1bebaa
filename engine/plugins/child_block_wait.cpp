#include "engine/plugins/child_block_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/win/sync.h"

namespace {

class SteadyClock final : public ChildBlockWaiter::Clock {
public:
    int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntilNs(int64_t dueNs) override {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
    }
};

SteadyClock steadyClock;

}  // namespace

ChildBlockWaiter::ChildBlockWaiter(LinkHeader& header, HANDLE event, uint32_t sampleRate, Clock* clock)
    : header(header), event(event), clock(clock ? clock : &steadyClock), rounds(sampleRate) {}

// Frames the engine published since the last look; -1 when they cannot be
// counted (a slot's frame count out of range, or more sequences than slots).
int64_t ChildBlockWaiter::framesSinceLastLook() {
    const uint64_t newest = linkLoad(header.inputSeq);
    if (newest == lastSeenSeq) return 0;
    const uint64_t from = lastSeenSeq;
    lastSeenSeq = newest;
    if (newest < from || newest - from > 4) return -1;
    int64_t frames = 0;
    for (uint64_t seq = from + 1; seq <= newest; ++seq) {
        const uint32_t slotFrames = linkLoad(header.inFrames[seq & 3]);
        if (slotFrames < 1 || slotFrames > kLinkMaxBlock) return -1;
        frames += slotFrames;
    }
    return frames;
}

DWORD ChildBlockWaiter::wait() {
    if (const auto due = rounds.timedWakeAt()) {
        // Never longer than an event wait would take, whatever the prediction says.
        const int64_t longest = clock->nowNs() + int64_t{kEventWaitMs} * 1'000'000;
        clock->sleepUntilNs(std::min(*due, longest));
        linkAdd(header.wakeCount, uint64_t{1});
        // A set made while this thread slept left its signal: take it, so the
        // next event wait waits for a set made after this look.
        const bool signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        const int64_t frames = framesSinceLastLook();
        rounds.afterTimedWake(frames);
        return frames != 0 || signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    const DWORD woke = WaitForSingleObject(event, kEventWaitMs);
    linkAdd(header.wakeCount, uint64_t{1});
    rounds.afterEventWake(clock->nowNs(), framesSinceLastLook());
    return woke;
}
