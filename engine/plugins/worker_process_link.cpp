/*
 * Runs one child process and passes audio through it. A launch creates the shared objects, starts
 * the child in the shared job, starts a thread that notes its exit and then resets the link's
 * counters; teardown() undoes all of this and also runs before each launch. In process() the mix
 * thread sends its block in pieces, drains the outputs that are ready into a ring and takes its
 * result from that ring. It never waits for the child, so what it plays was sent earlier, and a
 * ring that is too short leaves the block as it came in.
 */
#include "engine/plugins/worker_process_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "engine/plugins/worker_launch.h"
#include "platform/win/process_launch.h"
#include "platform/win/sync.h"
#include "platform/win/thread_start.h"

namespace {

// Twenty seconds, measured from the end of the launch until the child sets `loaded`.
constexpr int64_t kLoadTimeLimitNs = 20'000'000'000;
// The exit watch sleeps in the kernel on the child for this long at a time;
// only a child that outlives its kill makes teardown wait for a slice's end.
constexpr DWORD kExitWatchSliceMs = 100;

// A steady clock, so a change of the system time cannot trigger or delay the load limit.
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

WorkerProcessLink::WorkerProcessLink() = default;

WorkerProcessLink::~WorkerProcessLink() { teardown(); }

bool WorkerProcessLink::launchPlugin(const std::string& exePath, const std::string& pluginRef, uint32_t newBlock,
                                     uint32_t newChannels, uint32_t sampleRate) {
    // Ends any earlier child first, so one link can be launched again and again.
    teardown();
    if (newBlock < 1 || newBlock > kLinkMaxBlock || newChannels < 1 || newChannels > 2) return false;
    objects = std::make_unique<WorkerLinkObjects>();
    if (!objects->create(newBlock, newChannels, sampleRate, false)) {
        teardown();
        return false;
    }
    return launch(exePath, "--run-plugin", {pluginRef, objects->mainName, objects->eventName}, newBlock,
                  newChannels);
}

bool WorkerProcessLink::launchSegment(const std::string& exePath, const std::vector<vocari::SegmentNodeDesc>& nodes,
                                      uint32_t newBlock, uint32_t newChannels, uint32_t sampleRate) {
    teardown();
    if (newBlock < 1 || newBlock > kLinkMaxBlock || newChannels < 1 || newChannels > 2) return false;
    // The segment mapping has room for 32 descriptions, and a run needs at least one node.
    if (nodes.empty() || nodes.size() > kLinkMaxNodes) return false;
    objects = std::make_unique<WorkerLinkObjects>();
    // The descriptions must be in the mapping before the child starts, because its command line
    // carries only the two object names.
    if (!objects->create(newBlock, newChannels, sampleRate, true) || !writeSegmentDescs(*objects->segment, nodes)) {
        teardown();
        return false;
    }
    return launch(exePath, "--run-segment", {objects->mainName, objects->eventName}, newBlock, newChannels);
}

bool WorkerProcessLink::launch(const std::string& exePath, const std::string& option,
                               const std::vector<std::string>& arguments, uint32_t newBlock, uint32_t newChannels) {
    windowCursor = 0;
    const WideString commandLine = buildWorkerCommandLine(exePath, option, arguments);
    HANDLE job = sharedWorkerJob();
    // Readers see "still active" until the exit watch stores the real code.
    exitCode.store(kStillActive);
    console = std::make_unique<ChildConsole>();
    if (commandLine.empty() || !job || !console->open() ||
        !launchInJob(commandLine, job, console->outputForChild(), console->errorForChild(), process_)) {
        teardown();
        return false;
    }
    // Only after the start, since the child inherits these handles while it is being created.
    console->closeChildEnds();
    // Stands in for a one-shot registered wait on the process: it only ever
    // sets childExited, and teardown ends and joins it before the handle closes.
    // It waits on the child alone: a wait that also watched an event would
    // poll both every millisecond, a thousand wake-ups a second per child.
    exitWatchEnding.store(false);
    if (!startExitWatch()) {
        // A child nothing watches would look alive after it exits: it is
        // ended, and the launch fails as one that could not be started.
        terminateChild();
        teardown();
        return false;
    }
    // Runs last: until then block and channels keep the 0 that teardown() gave them.
    resetAfterLaunch(newBlock, newChannels);
    return true;
}

// False when the system has no thread to give: the exception would leave the
// thread making a channel's rack, and so end the engine.
bool WorkerProcessLink::startExitWatch() {
    try {
        exitWatch = startThread([this] {
            while (!exitWatchEnding.load(std::memory_order_acquire)) {
                // Between slices the loop looks at exitWatchEnding, so ending the watch takes at
                // most about 100 ms even if the child lives on.
                if (WaitForSingleObject(process_, kExitWatchSliceMs) != WAIT_OBJECT_0) continue;
                DWORD code = kStillActive;
                GetExitCodeProcess(process_, &code);
                // The code is stored before the flag, so a thread that sees childExited also sees
                // the final code.
                exitCode.store(code, std::memory_order_release);
                childExited.store(true, std::memory_order_release);
                return;
            }
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Brings the link in line with a freshly zeroed header, so no number or sample of the previous
// child is taken for the new one's.
void WorkerProcessLink::resetAfterLaunch(uint32_t newBlock, uint32_t newChannels) {
    block.store(newBlock);
    channels.store(newChannels);
    missedBlocks = servedBlocks = offeredBlocks = dryBlocks = 0;
    unexpectedExits = 0;
    exitSeen = false;
    childShortDelay = childScrubbed = childDryBlocks = layoutRefusedBlocks = 0;
    ringDropped = 0;
    queue.assign(kQueueSamples, 0.0f);
    writeIndex = readIndex = 0;
    fill.store(0);
    staleThroughSeq = 0;
    discardedSamples = 0;
    lastDrainChannels = 0;
    refusedOutputs = 0;
    pendingPrepareSeq = pendingPrepareBlock = pendingPrepareChannels = 0;
    unprepared.clear();
    unpreparedDigestList.clear();
    unpreparedSeq = 0;
    loadListTaken = false;
    lastDrainedSeq = 0;
    // The first input is number 1, because 0 in outputSeq and lastDrainedSeq means that no block
    // has been answered yet.
    nextInputSeq = 1;
    lastFrames.store(0);
    stateOrderCounter = 0;
    prepareOrderCounter = 0;
    pendingStateSeq = 0;
    segmentStateSeq = 0;
    launchTimeNs = steadyNowNs();
}

// Asks the child to stop, kills it if it has not ended after kStopWaitMs, and waits once more.
// Each step checks that its member exists, so this also works on a link that was never or only
// partly launched. It can block for both waits, so it does not belong on the mix thread.
void WorkerProcessLink::teardown() {
    if (objects && objects->header) {
        linkStore(objects->header->stop, 1u);
        SetEvent(objects->event);
    }
    if (process_ && WaitForSingleObject(process_, kStopWaitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, kStopWaitMs);
    }
    if (exitWatch.joinable()) {
        exitWatchEnding.store(true, std::memory_order_release);
        exitWatch.join();
    }
    // The child has ended (or was never started): its last lines are printed.
    console.reset();
    if (process_) CloseHandle(process_);
    process_ = nullptr;
    // Cleared after the join; earlier, the watch could still set it again and the next child would
    // look dead.
    childExited.store(false);
    objects.reset();
    channels.store(0);
    block.store(0);
}

// Only asks, without waiting. Once `stop` is set, childGone() ends the waits of pending orders and
// process() does not count the exit as unexpected.
void WorkerProcessLink::requestStop() {
    if (!hasHeader()) return;
    linkStore(objects->header->stop, 1u);
    SetEvent(objects->event);
}

// With no process there is nothing to wait for, which counts as ended.
bool WorkerProcessLink::awaitChildExit(DWORD milliseconds) const {
    return !process_ || WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

// Does not wait or close the handle; the exit watch notes the end. Without requestStop() before
// it, process() counts this exit as unexpected.
void WorkerProcessLink::terminateChild() {
    if (process_) TerminateProcess(process_, 1);
}

pid_t WorkerProcessLink::childPid() const { return process_ ? pid_t(GetProcessId(process_)) : 0; }

// What ends an order's wait. It is wider than !isLoaded(): a requested stop or ordersGivenUp also
// counts, even while the child still runs.
bool WorkerProcessLink::childGone() const {
    return !hasHeader() || linkLoad(objects->header->stop) != 0 || linkLoad(objects->header->loaded) == 0 ||
           childExited.load(std::memory_order_acquire) ||
           (ordersGivenUp && ordersGivenUp->load(std::memory_order_acquire));
}

bool WorkerProcessLink::isLoaded() const {
    return hasHeader() && linkLoad(objects->header->loaded) != 0 && !childExited.load(std::memory_order_acquire);
}

bool WorkerProcessLink::loadTimedOut() const {
    return hasHeader() && linkLoad(objects->header->loaded) == 0 && launchTimeNs != 0 &&
           steadyNowNs() - launchTimeNs > kLoadTimeLimitNs;
}

int WorkerProcessLink::reportedLatency() const {
    // The child's value is capped so that the conversion to int cannot turn negative.
    return hasHeader() ? int(std::min<uint32_t>(linkLoad(objects->header->latency), INT32_MAX)) : 0;
}

int WorkerProcessLink::latencySamples() const {
    if (!hasHeader()) return 0;
    // At least 1, so that the division below never divides by zero.
    const uint32_t ch = std::max<uint32_t>(1, channels.load(std::memory_order_relaxed));
    // The sum is in frames: a reported latency of 256, 1024 queued stereo samples (512 frames) and
    // a last block of 512 give 1280.
    return reportedLatency() + int(fill.load(std::memory_order_relaxed) / ch) +
           int(lastFrames.load(std::memory_order_relaxed));
}

uint32_t WorkerProcessLink::headerWord(int offset) const {
    // `offset` is in bytes, must be a multiple of 4 and must leave room for a whole word, so 956
    // is the last valid one.
    if (!hasHeader() || offset < 0 || size_t(offset) + 4 > sizeof(LinkHeader) || offset % 4 != 0) return 0;
    const auto* word = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(objects->header) + offset);
    return linkLoad(*word);
}

// Reports a stall once: with `checks` at 3, the third call in a row that finds wakeCount unchanged
// returns true, and later ones return false until the count moves. `checks` should stay the same
// between calls, because the test is for equality.
bool WorkerProcessLink::checkStalled(uint32_t checks) {
    if (!isLoaded()) {
        stallChecks = 0;
        return false;
    }
    const uint64_t wakes = linkLoad(objects->header->wakeCount);
    if (wakes != lastWakeCount) {
        lastWakeCount = wakes;
        stallChecks = 0;
        stallReported = false;
        return false;
    }
    if (stallChecks < checks) ++stallChecks;
    if (stallChecks == checks && !stallReported) {
        stallReported = true;
        return true;
    }
    return false;
}

// ---- audio exchange (mix thread) ----

void WorkerProcessLink::process(float* samples, int frames, int blockChannels) {
    // `samples` is both input and output. When the block is not served, it keeps the unprocessed
    // audio it came with.
    if (!samples || frames < 1 || blockChannels < 1) return;
    ++offeredBlocks;
    if (!hasHeader()) {
        ++dryBlocks;
        return;
    }
    LinkHeader& h = *objects->header;
    const uint32_t ch = uint32_t(blockChannels);
    const uint32_t linkChannels = channels.load(std::memory_order_relaxed);
    const size_t count = size_t(frames) * ch;
    // Outputs the child published before it ended are still drained and played. The exit is
    // counted once, and only if nobody had asked for a stop.
    if (childExited.load(std::memory_order_acquire)) {
        if (!exitSeen) {
            exitSeen = true;
            if (linkLoad(h.stop) == 0) ++unexpectedExits;
        }
        if (ch == linkChannels) {
            drainOutputs(ch);
            if (serveBlock(samples, count)) {
                ++servedBlocks;
                return;
            }
        }
        ++dryBlocks;
        return;
    }
    const uint32_t linkBlock = block.load(std::memory_order_relaxed);
    if (linkBlock == 0) {
        ++refusedBlocks;
        return;
    }
    if (ch != linkChannels) {
        ++refusedBlocks;
        // Everything sent so far is marked stale, so answers that arrive later do not play after
        // the gap.
        discardQueued(nextInputSeq - 1);
        return;
    }
    if (linkLoad(h.loaded) == 0) {
        ++dryBlocks;
        return;
    }
    // Rounds up: 1000 frames with a link block of 480 make 3 pieces of 480, 480 and 40. More than
    // four pieces could not fit the input slots.
    const uint32_t pieces = (uint32_t(frames) + linkBlock - 1) / linkBlock;
    if (pieces > 4) {
        ++refusedBlocks;
        discardQueued(nextInputSeq - 1);
        return;
    }
    lastFrames.store(uint32_t(frames), std::memory_order_relaxed);
    const uint64_t answered = drainOutputs(ch);
    const uint64_t firstSeq = nextInputSeq;
    uint32_t written = 0;
    // At most four inputs may be unanswered. With 10 answered, numbers up to 14 may go out; 15
    // would overwrite the slot of 11, which the child may still be reading.
    for (uint32_t p = 0; p < pieces && nextInputSeq <= answered + 4; ++p, ++written) {
        const uint32_t offset = p * linkBlock;
        const uint32_t n = std::min(linkBlock, uint32_t(frames) - offset);
        std::memcpy(linkInputSlot(&h, nextInputSeq), samples + size_t(offset) * ch, sizeof(float) * n * ch);
        linkStore(h.inFrames[nextInputSeq & 3], n);
        linkStore(h.inChannels[nextInputSeq & 3], ch);
        // Published after the samples and the slot's words, so the child never sees the number of
        // a half-written slot.
        linkStore(h.inputSeq, nextInputSeq);
        ++nextInputSeq;
    }
    // One wake covers all the pieces just written.
    if (written > 0) SetEvent(objects->event);
    if (serveBlock(samples, count)) {
        ++servedBlocks;
        return;
    }
    // Not a miss while the child has yet to answer its first block, nor when every earlier input
    // was answered and all pieces went out; the ring is then only filling up.
    if (lastDrainedSeq != 0 && (written < pieces || firstSeq - 1 > answered)) ++missedBlocks;
    // This block went out unprocessed, so late answers to earlier inputs are dropped. Keeping them
    // would leave extra audio in the ring and lengthen the delay with each miss. The answers to
    // this block's own pieces are still wanted.
    discardQueued(firstSeq - 1);
}

uint64_t WorkerProcessLink::drainOutputs(uint32_t drainChannels) {
    LinkHeader& h = *objects->header;
    size_t queued = fill.load(std::memory_order_relaxed);
    // Samples queued with another channel count would be read with the wrong interleaving, so they
    // are dropped.
    if (queued > 0 && drainChannels != lastDrainChannels) {
        discardedSamples += queued;
        readIndex = writeIndex;
        queued = 0;
    }
    lastDrainChannels = drainChannels;
    const uint64_t newest = linkLoad(h.outputSeq);
    for (uint64_t s = lastDrainedSeq + 1; s <= newest; ++s) {
        // Older outputs have been overwritten: when the newest is 10, only 7 to 10 are still in
        // the slots.
        if (newest - s >= 4) continue;
        const size_t slot = s & 3;
        const uint32_t frames = linkLoad(h.outFrames[slot]);
        const uint32_t slotChannels = linkLoad(h.outChannels[slot]);
        // The sizes come from the child. The product is taken in 64 bits so that it cannot wrap
        // and pass the limit.
        if (frames == 0 || slotChannels == 0 || uint64_t(frames) * slotChannels > kSlotSamples) continue;
        // These counts are replaced, not added to, so the newest accepted slot decides them.
        childShortDelay = linkLoad(h.outShortDelayBlocks[slot]);
        childScrubbed = linkLoad(h.outSanitizedSamples[slot]);
        childDryBlocks = linkLoad(h.outParkedBlocks[slot]);
        layoutRefusedBlocks = linkLoad(h.outUnpreparedBlocks[slot]);
        const size_t n = size_t(frames) * slotChannels;
        if (s <= staleThroughSeq || slotChannels != drainChannels) {
            discardedSamples += n;
        } else if (linkLoad(h.outRefused[slot]) != 0) {
            ++refusedOutputs;
        } else {
            appendToQueue(linkOutputSlot(&h, s), n, queued);
        }
    }
    fill.store(queued, std::memory_order_relaxed);
    // Skipped and dropped outputs count as drained too, so they are not looked at again.
    lastDrainedSeq = newest;
    return newest;
}

// A slot holds far less than the ring, so one append wraps at most once;
// when the ring is full the oldest samples make way, as many as came in over.
void WorkerProcessLink::appendToQueue(const float* from, size_t n, size_t& queued) {
    // The first part runs up to the ring's end and the rest continues at index 0; without a wrap
    // the second copy has length 0.
    const size_t first = std::min(n, kQueueSamples - writeIndex);
    std::memcpy(queue.data() + writeIndex, from, sizeof(float) * first);
    std::memcpy(queue.data(), from + first, sizeof(float) * (n - first));
    writeIndex = (writeIndex + n) % kQueueSamples;
    const size_t room = kQueueSamples - queued;
    if (n <= room) {
        queued += n;
        return;
    }
    // With room for 100 and 256 samples coming in, the oldest 156 are lost and the read index
    // moves on by 156, which leaves the ring exactly full.
    ringDropped += n - room;
    readIndex = (readIndex + n - room) % kQueueSamples;
    queued = kQueueSamples;
}

// All or nothing: with too few samples queued, neither the caller's block nor the ring is touched.
bool WorkerProcessLink::serveBlock(float* samples, size_t count) {
    const size_t queued = fill.load(std::memory_order_relaxed);
    if (queued < count) return false;
    const size_t first = std::min(count, kQueueSamples - readIndex);
    std::memcpy(samples, queue.data() + readIndex, sizeof(float) * first);
    std::memcpy(samples + first, queue.data(), sizeof(float) * (count - first));
    readIndex = (readIndex + count) % kQueueSamples;
    fill.store(queued - count, std::memory_order_relaxed);
    return true;
}

void WorkerProcessLink::discardQueued(uint64_t seq) {
    // The mark only moves forward, so a smaller number cannot bring back outputs already declared
    // stale.
    staleThroughSeq = std::max(staleThroughSeq, seq);
    discardedSamples += fill.load(std::memory_order_relaxed);
    // Empties the ring by moving the reader up to the writer; the old samples stay in memory until
    // they are overwritten.
    readIndex = writeIndex;
    fill.store(0, std::memory_order_relaxed);
}
