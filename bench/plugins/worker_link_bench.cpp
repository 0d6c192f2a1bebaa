// One 480-frame stereo block's round trip to a hosting child and back: the
// worker link (shared memory, a named event, the child's audio thread running
// a pass-through node) beside a plain JUCE coordinator/worker message pair
// carrying the same block. Reports the median and 99th percentile in us.
#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_launch.h"
#include "engine/plugins/worker_link_objects.h"
#include "platform/win/process_launch.h"
#include "platform/win/sync.h"

namespace {

// Times one echo over two transports with a single block in flight. The sender copies the block
// out, spins until the answer shows, copies it back and adds the elapsed time to a list. The link
// recognises its answer by sequence number, the JUCE pair by a count of replies. Each benchmark
// starts its child before the timed loop and stops it afterwards, and both hand their list to one
// helper that sorts it and sets the counters.
constexpr uint32_t kFrames = 480;
constexpr uint32_t kChannels = 2;

using Clock = std::chrono::steady_clock;

void reportSpread(benchmark::State& state, std::vector<double>& micros) {
    // With no samples, index 0 would already be out of range, so the counters are left unset.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // For 20000 samples the median is read at index 10000 and the 99th percentile at 19800, which
    // leaves 199 slower trips above it.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_WorkerLinkRoundTrip(benchmark::State& state) {
    WorkerLinkObjects link;
    if (!link.create(kFrames, kChannels, 48000, true)) return state.SkipWithError("no link objects");
    // Written before the launch, so the segment is already described when the child starts.
    writeSegmentDescs(*link.segment, {{1, 0, false, "", false}});
    HANDLE child = nullptr;
    const WideString line =
        buildWorkerCommandLine(VOCARI_ENGINE_PROGRAM, "--run-segment", {link.mainName, link.eventName});
    if (!launchInJob(line, sharedWorkerJob(), nullptr, child)) return state.SkipWithError("no child");
    const auto due = Clock::now() + std::chrono::seconds(10);
    while (linkLoad(link.header->loaded) == 0 && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<float> block(kFrames * kChannels, 0.25f), out(kFrames * kChannels);
    std::vector<double> micros;
    uint64_t seq = 0;
    LinkHeader& h = *link.header;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Numbers start at 1: both sides of the wait below are compared as unsigned, so waiting
        // for 0 would end at once.
        const uint64_t s = ++seq;
        std::memcpy(linkInputSlot(&h, s), block.data(), block.size() * sizeof(float));
        // The sizes sit in rings of four entries picked by the low two bits, so block 5 uses entry
        // 1 again.
        linkStore(h.inFrames[s & 3], kFrames);
        linkStore(h.inChannels[s & 3], kChannels);
        // Stored after the samples and sizes, because this number is what announces the block, and
        // the event is set only once it is in place.
        linkStore(h.inputSeq, s);
        SetEvent(link.event);
        while (linkLoad(h.outputSeq) < s) {
        }
        std::memcpy(out.data(), linkOutputSlot(&h, s), out.size() * sizeof(float));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(out.data());
    }
    reportSpread(state, micros);
    linkStore(h.stop, 1u);
    SetEvent(link.event);
    WaitForSingleObject(child, 5000);
    CloseHandle(child);
}
BENCHMARK(BM_WorkerLinkRoundTrip)->Iterations(20000)->UseRealTime();

class EchoCoordinator final : public juce::ChildProcessCoordinator {
public:
    // Stores the reply before raising the count with release order. The sender's acquire load of
    // that count then makes the bytes visible to it, and since it sends nothing more until it has
    // copied them, the unlocked buffer is not overwritten during the read.
    void handleMessageFromWorker(const juce::MemoryBlock& message) override {
        reply = message;
        replies.fetch_add(1, std::memory_order_release);
    }
    juce::MemoryBlock reply;
    std::atomic<uint64_t> replies{0};
};

void BM_JuceChildProcessRoundTrip(benchmark::State& state) {
    // Declared before the coordinator, so JUCE is still initialised while the coordinator is
    // destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    EchoCoordinator coordinator;
    if (!coordinator.launchWorkerProcess(juce::File(VOCARI_ECHO_WORKER), "vocari-bench-echo", 5000))
        return state.SkipWithError("no JUCE worker");
    std::vector<float> block(kFrames * kChannels, 0.25f), out(kFrames * kChannels);
    std::vector<double> micros;
    uint64_t sent = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        coordinator.sendMessageToWorker(juce::MemoryBlock(block.data(), block.size() * sizeof(float)));
        ++sent;
        while (coordinator.replies.load(std::memory_order_acquire) < sent) {
        }
        std::memcpy(out.data(), coordinator.reply.getData(), out.size() * sizeof(float));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(out.data());
    }
    reportSpread(state, micros);
    coordinator.killWorkerProcess();
}
BENCHMARK(BM_JuceChildProcessRoundTrip)->Iterations(20000)->UseRealTime();

}  // namespace
