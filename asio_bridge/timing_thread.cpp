// The bridge's own clock: blocks of the host's buffer size paced on the
// performance counter. The schedule is anchored, not chained, so a late wake
// never shifts the blocks after it.
#include "asio_bridge/bridge_log.h"
#include "asio_bridge/time_base.h"
#include "asio_bridge/vocari_asio_driver.h"
#include "platform/win/clock.h"
#include "platform/win/mm_timer.h"
#include "platform/win/mmcss.h"
#include "platform/win/sync.h"
#include "platform/win/timer.h"

namespace {

// The point the schedule is computed from: block number `block` starts at `time`, and later blocks
// follow at `rate`.
struct Anchor {
    int64_t time;
    uint64_t block;
    uint32_t rate;
};

struct Waiter {
    HANDLE timer = nullptr;
    HANDLE stopEvent = nullptr;

    // False when the stop event fired or a wait failed.
    bool waitUntil(int64_t due, int64_t frequency) {
        // The time left is measured again after each wake, so an early wake leads to another wait.
        // A due time already past returns true without looking at the stop event, so the caller
        // checks that itself.
        for (int64_t left = due - qpcNow(); left > 0; left = due - qpcNow()) {
            int64_t units = hundredNsForCounts(left, frequency);
            // Under 100 ns the conversion truncates to zero; one unit keeps the due time negative,
            // which is what makes it relative.
            if (units < 1) units = 1;
            LARGE_INTEGER relative{};
            relative.QuadPart = -units;
            if (timer && SetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE)) {
                HANDLE both[2] = {stopEvent, timer};
                // The stop event comes first in the array, so it wins when both are signalled.
                if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
            } else {
                // Rounded up to whole milliseconds so as not to wake early: 14500 units, or 1.45
                // ms, wait 2 ms.
                DWORD ms = DWORD((units + 9999) / 10000);
                if (WaitForSingleObject(stopEvent, ms) != WAIT_TIMEOUT) return false;
            }
        }
        return true;
    }
};

// Polls without waiting. The event is manual-reset, so looking at it does not clear it for later
// checks.
bool stopSignalled(HANDLE stopEvent) { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

// An unanchored lane starts its delivery count anew at its next read, so frames from before a rate
// change or a jump are not compared with those after.
void clearAnchors(DriverState& s) {
    for (SourceLane& lane : s.lanes) lane.anchored = false;
}

// A block more than 50 ms late is the host or the machine stalling: rather
// than race through the backlog, jump to the newest block and prime again.
uint64_t skipMissedBlocks(DriverState& s, const Anchor& anchor, uint64_t n, int64_t due, int64_t now,
                          int64_t frequency) {
    uint32_t frames = s.bufferFrames.load();
    int64_t elapsed = now - anchor.time;
    if (elapsed < 0) elapsed = 0;
    // Finds the newest block whose due time has passed. 100 ms after an anchor at block 0, with
    // 48000 Hz and 128 frames, 4800 / 128 = 37 blocks have ended, so the target is block 36.
    int64_t target = int64_t(anchor.block) - 1 + int64_t(framesForCounts(elapsed, anchor.rate, frequency) / frames);
    if (target <= int64_t(n)) return n;
    uint64_t latest = uint64_t(target);
    s.reanchorDroppedBlocks.fetch_add(latest - n);
    if (s.m_reanchorCount.fetch_add(1) == 0) {
        bridgeLog("[VocariAsioBridge] %lu ms behind schedule: dropped %lu blocks and re-anchored (logged once; "
                  "m_reanchorCount counts them).\n",
                  static_cast<unsigned long>((now - due) * 1000 / frequency), static_cast<unsigned long>(latest - n));
    }
    // The read positions are as old as the stall, so each lane must find its place behind the
    // writer again.
    for (SourceLane& lane : s.lanes) lane.needsPrime = true;
    clearAnchors(s);
    return latest;
}

// One episode is shared by all drivers in the process, so a host is asked to reset once, however
// many blocks fail.
void noteEpisode(DriverState& s, bool ok) {
    if (!ok) {
        s.inEpisode = true;
        uint32_t none = 0;
        // This also returns at 2: a new driver that still fails after a reset does not ask for
        // another.
        if (!g_refusalEpisode.compare_exchange_strong(none, 1)) return;
        bridgeLog("[VocariAsioBridge] a request was refused (0x%08lx): audio is being lost; asking the host to reset "
                  "the driver (once per episode).\n",
                  static_cast<unsigned long>(s.lastError.load()));
        auto message = s.callbacks.asioMessage;
        if (message && message(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 1) {
            s.resetRequests.fetch_add(1);
            message(kAsioResetRequest, 0, nullptr, nullptr);
        }
        return;
    }
    if (s.inEpisode) {
        s.inEpisode = false;
        g_refusalEpisode.store(0);
    } else {
        // A good block clears an episode whose driver is gone, but leaves alone one that another
        // living driver holds open.
        uint32_t orphaned = 2;
        g_refusalEpisode.compare_exchange_strong(orphaned, 0);
    }
}

void runBlocks(DriverState& s, Waiter& waiter) {
    int64_t frequency = s.qpcFrequency.load();
    int64_t lateness = frequency * 50 / 1000;
    Anchor anchor{s.startQpc.load(), 0, uint32_t(s.sampleRate.load())};
    for (uint64_t n = 0;; ++n) {
        uint32_t frames = s.bufferFrames.load();
        uint32_t rate = uint32_t(s.sampleRate.load());
        if (rate != anchor.rate) {
            // Moves the anchor to the start of block n as reckoned at the old rate, so the new
            // rate applies from there and the schedule has no gap.
            anchor.time += countsForFrames((n - anchor.block) * frames, anchor.rate, frequency);
            anchor.block = n;
            anchor.rate = rate;
            clearAnchors(s);
        }
        // A block is due at its end: block 0 of 128 frames at 48000 Hz comes 26666 counts after
        // the start at 10 MHz.
        int64_t due = anchor.time + countsForFrames((n - anchor.block + 1) * frames, anchor.rate, frequency);
        if (!waiter.stopEvent || !waiter.waitUntil(due, frequency) || stopSignalled(waiter.stopEvent)) return;
        int64_t now = qpcNow();
        if (n != 0 && now - due > lateness) n = skipMissedBlocks(s, anchor, n, due, now, frequency);
        // Position and stamp are stored before bufferSwitch, so a host asking for its sample
        // position inside the callback gets this block's.
        s.samplePosition.store(uint64_t(frames) * n);
        int64_t stamp = anchor.time + countsForFrames((n - anchor.block) * frames, anchor.rate, frequency);
        s.blockStamp.store(stamp);
        s.bufferIndex ^= 1;
        bool readOk = VocariAsioDriver::readInputs(s, s.bufferIndex, anchor.rate);
        if (s.shortReadsThisBlock > 0 && s.hostSupportsOverload && s.callbacks.asioMessage) {
            s.overloadMessages.fetch_add(1);
            s.callbacks.asioMessage(kAsioOverload, 0, nullptr, nullptr);
        }
        // The stop event is checked on both sides of the callback, so a stop during the reads
        // prevents the host call and one during the callback prevents the writes.
        if (stopSignalled(waiter.stopEvent)) return;
        s.callbacks.bufferSwitch(long(s.bufferIndex), ASIOTrue);
        if (stopSignalled(waiter.stopEvent)) return;
        // The stamp is the block's scheduled start, not the time of waking, so a late wake does
        // not move the due time.
        bool writeOk = VocariAsioDriver::writeOutputs(s, s.bufferIndex, anchor.rate, stamp + s.leadTicks);
        noteEpisode(s, readOk && writeOk);
    }
}

}  // namespace

void VocariAsioDriver::timingThread(DriverState* state) {
    DriverState& s = *state;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    if (!task) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    Waiter waiter;
    bool periodGranted = false;
    waiter.timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!waiter.timer) {
        // Without a high-resolution timer an ordinary one is used, with the system period lowered
        // to 1 ms; only a granted period is ended later.
        waiter.timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        periodGranted = timeBeginPeriod(1) == TIMERR_NOERROR;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // If stop() has already taken the event this is null, and runBlocks returns at once.
        waiter.stopEvent = s.stopEvent;
    }
    runBlocks(s, waiter);
    if (periodGranted) timeEndPeriod(1);
    if (waiter.timer) CloseHandle(waiter.timer);
    if (task) AvRevertMmThreadCharacteristics(task);
    // Set before the release, which may be the last: stop() then runs on this thread and must know
    // it can take the handles. The state may be gone afterwards.
    s.threadEnded.store(1);
    s.release();
}
