// A channel's plugin node hosted in a child, blocks paced as the mix thread
// paces them (480 frames every 10 ms, on a thread of the mix thread's
// scheduling class): what the hosted node's process call costs the mix thread
// per block and how late an impulse comes back, for the test gain plugin and
// a real compressor, in a plugin child and as the run of one node the rack
// hosts, beside a built-in gain node run in the engine itself and a bare
// wake of a sleeping process as the references.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/hosted/vst_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/plugins/worker_process_link.h"
#include "platform/win/mmcss.h"
#include "platform/win/named_event_wakes.h"

namespace {

constexpr int kFrames = 480;
constexpr int kBlocks = 400;
using Clock = std::chrono::steady_clock;

void reportCosts(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
}

// Passes that began less than half a period after the one before: this
// thread woke late and caught up, and no child can answer a block that soon.
int shortGaps = 0;

// Runs paced blocks through a block step; the impulse of block 10 is looked
// for in the blocks that follow. Returns the impulse's delay in samples (-1: lost).
template <class Step>
int64_t runPaced(Step&& step, std::vector<double>& micros) {
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    std::vector<float> block(kFrames * 2);
    int64_t found = -1;
    auto next = Clock::now();
    auto previousStart = next;
    shortGaps = 0;
    for (int b = 0; b < kBlocks; ++b) {
        std::fill(block.begin(), block.end(), 0.0f);
        if (b == 10) block[0] = block[1] = 1.0f;
        const auto start = Clock::now();
        if (b > 0 && start - previousStart < std::chrono::microseconds(5000)) ++shortGaps;
        previousStart = start;
        step(block.data());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (b >= 10 && found < 0)
            for (int i = 0; i < kFrames; ++i)
                if (std::abs(block[size_t(i) * 2]) > 0.05f) {
                    found = int64_t(b - 10) * kFrames + i;
                    break;
                }
        next += std::chrono::microseconds(10000);
        std::this_thread::sleep_until(next);
    }
    if (task) AvRevertMmThreadCharacteristics(task);
    return found;
}

int64_t runPaced(DspNode& node, std::vector<double>& micros) {
    return runPaced([&node](float* block) { node.process(block, kFrames, 2, 48000); }, micros);
}

// CPU time the threads of a process have run, in nanoseconds (the
// scheduler's own count, finer than the tick-based times in /proc/<pid>/stat):
// all of them, and those in a real-time class (a hosting child's audio thread).
struct RunTimes {
    double allNs = 0;
    double realTimeNs = 0;
};

bool inRealTimeClass(const std::filesystem::path& task) {
    std::ifstream statFile(task / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return false;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i)  // field 41 is the scheduling policy
        if (i == 41) return field != "0";
    return false;
}

RunTimes processRunTimes(pid_t pid) {
    RunTimes times;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double runNs = 0;
        if (!(schedstat >> runNs)) continue;
        times.allNs += runNs;
        if (inRealTimeClass(task.path())) times.realTimeNs += runNs;
    }
    return times;
}

// A plugin child hosting the plugin alone, or a run child hosting it as the
// run of one node the rack makes of a plugin with no neighbours.
void hostedPlugin(benchmark::State& state, const std::string& plugin, bool asRun) {
    WorkerProcessLink link;
    const bool launched = asRun ? link.launchSegment(VOCARI_ENGINE_PROGRAM, {{7, 41, false, plugin, false}}, 240, 2, 48000)
                                : link.launchPlugin(VOCARI_ENGINE_PROGRAM, plugin, 240, 2, 48000);
    if (!launched) return state.SkipWithError("no child");
    const auto due = Clock::now() + std::chrono::seconds(30);
    while (!(link.isLoaded() && (!asRun || link.segmentCount() == 1)) && Clock::now() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!link.isLoaded()) return state.SkipWithError("the plugin did not load");
    std::unique_ptr<DspNode> node = asRun ? makeSegmentNode(7 | 0x40000000u, {41}) : std::make_unique<VstNode>(7);
    node->attachHost(&link);
    std::vector<double> micros;
    int64_t delay = -1;
    int firstDry = -1, firstLate = -1, block = 0;
    const uint64_t wakesBefore = namedEventWakesIssued();
    const RunTimes childRunBefore = processRunTimes(link.childPid());
    for (auto _ : state)
        delay = runPaced(
            [&](float* samples) {
                const uint64_t dryBefore = link.dryBlocks;
                const uint64_t lateBefore = link.missedBlocks;
                node->process(samples, kFrames, 2, 48000);
                if (link.dryBlocks != dryBefore && firstDry < 0) firstDry = block;
                if (link.missedBlocks != lateBefore && firstLate < 0) firstLate = block;
                ++block;
            },
            micros);
    // One event set per block; the kernel is called only for a sleeping child.
    state.counters["kernel_wakes_per_block"] = double(namedEventWakesIssued() - wakesBefore) / kBlocks;
    // The child's CPU time per second of audio: all its threads, and its audio thread.
    const double audioSeconds = kBlocks * kFrames / 48000.0;
    const RunTimes childRunAfter = processRunTimes(link.childPid());
    state.counters["child_cpu_ms_per_s"] = (childRunAfter.allNs - childRunBefore.allNs) / 1e6 / audioSeconds;
    state.counters["child_audio_cpu_ms_per_s"] =
        (childRunAfter.realTimeNs - childRunBefore.realTimeNs) / 1e6 / audioSeconds;
    reportCosts(state, micros);
    // Which way a run went dry, should one: the child ended, or it stopped
    // serving while alive (it saw its parent gone, or was told to stop).
    state.counters["first_dry_block"] = firstDry;
    state.counters["first_late_block"] = firstLate;
    state.counters["child_exits"] = double(link.unexpectedExits);
    state.counters["child_exit_code"] = link.unexpectedExits ? double(link.childExitCode()) : -1.0;
    state.counters["child_loaded_at_end"] = link.isLoaded();
    state.counters["child_alive_at_end"] = kill(link.childPid(), 0) == 0;
    state.counters["impulse_delay_smp"] = double(delay);
    state.counters["claimed_latency_smp"] = link.reportedLatency();
    state.counters["late_blocks"] = double(link.missedBlocks);
    state.counters["short_gaps"] = shortGaps;
    state.counters["dry_blocks"] = double(link.dryBlocks);
}

// How long the child takes to answer a block once woken: the engine spins
// here only to measure it; the mix thread never waits.
void BM_ChildAnswerTime(benchmark::State& state) {
    WorkerProcessLink link;
    if (!link.launchPlugin(VOCARI_ENGINE_PROGRAM, VOCARI_FIXTURE_GAIN, 240, 2, 48000)) return state.SkipWithError("no child");
    const auto due = Clock::now() + std::chrono::seconds(30);
    while (!link.isLoaded() && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<float> block(kFrames * 2, 0.1f);
    std::vector<double> micros;
    uint64_t sent = 0;
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b) {
            link.process(block.data(), kFrames, 2);
            sent += 2;
            const auto start = Clock::now();
            while (link.childOutputSeq() < sent && Clock::now() - start < std::chrono::milliseconds(100)) {
            }
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    reportCosts(state, micros);
}

constexpr const char* kZamCompX2 = "/usr/lib/vst3/ZamCompX2.vst3";
void BM_HostedFixtureGain(benchmark::State& state) { hostedPlugin(state, VOCARI_FIXTURE_GAIN, false); }
void BM_HostedZamCompX2(benchmark::State& state) { hostedPlugin(state, kZamCompX2, false); }
void BM_RunOfOneFixtureGain(benchmark::State& state) { hostedPlugin(state, VOCARI_FIXTURE_GAIN, true); }
void BM_RunOfOneZamCompX2(benchmark::State& state) { hostedPlugin(state, kZamCompX2, true); }

void BM_ReferenceBuiltInGain(benchmark::State& state) {
    std::unique_ptr<DspNode> node = makeDspNode(9, 7);
    std::vector<double> micros;
    int64_t delay = -1;
    for (auto _ : state) delay = runPaced(*node, micros);
    reportCosts(state, micros);
    state.counters["impulse_delay_smp"] = double(delay);
}

// The floor under any hosted node on this machine: the mix thread waking a
// sleeping process through a shared futex word, paced like the blocks above,
// with none of our code in between. A hosted node's cost is this wake plus
// its copies and bookkeeping.
void BM_ReferenceBareProcessWake(benchmark::State& state) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return state.SkipWithError("no shared page");
    auto* word = static_cast<std::atomic<uint32_t>*>(page);
    const pid_t child = fork();
    if (child == 0) {
        // A hosting child's audio thread sleeps in the real-time class "Pro
        // Audio" grants (FIFO 26), and waking a sleeper of that class is what
        // the hosted node pays; a sleeper of the ordinary class costs less to
        // wake and would set the floor too low. Set directly: a forked child of
        // a threaded process should take no locks.
        sched_param fifo{};
        fifo.sched_priority = 26;
        sched_setscheduler(0, SCHED_FIFO, &fifo);
        for (;;) {
            while (word->exchange(0) == 0) syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
        }
    }
    std::vector<double> micros;
    for (auto _ : state)
        runPaced(
            [word](float*) {
                word->store(1, std::memory_order_release);
                syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
            },
            micros);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    munmap(page, 4096);
    reportCosts(state, micros);
}
BENCHMARK(BM_ReferenceBareProcessWake)->Iterations(1)->Unit(benchmark::kMillisecond);

// The exchange's parts other than the wake, each timed alone: the three block
// copies (into the input slot, slot to ring, ring to block), a clock read, and
// a wake call that finds no sleeper (the kernel entry without the wake).
void BM_ExchangeParts(benchmark::State& state) {
    constexpr int kRepeats = 2000;
    std::vector<float> block(kFrames * 2, 0.25f), slot(kFrames * 2), ring(kFrames * 2);
    std::atomic<uint32_t> word{0};
    auto perCall = [](auto&& part) {
        const auto start = Clock::now();
        for (int i = 0; i < kRepeats; ++i) part();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRepeats;
    };
    double copies = 0, clockRead = 0, emptyWake = 0;
    for (auto _ : state) {
        copies = perCall([&] {
            std::memcpy(slot.data(), block.data(), sizeof(float) * block.size());
            std::memcpy(ring.data(), slot.data(), sizeof(float) * slot.size());
            std::memcpy(block.data(), ring.data(), sizeof(float) * ring.size());
            benchmark::DoNotOptimize(block.data());
        });
        clockRead = perCall([] { benchmark::DoNotOptimize(Clock::now()); });
        emptyWake = perCall([&] { syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); });
    }
    state.counters["copies_us"] = copies;
    state.counters["clock_read_us"] = clockRead;
    state.counters["wake_without_sleeper_us"] = emptyWake;
}
BENCHMARK(BM_ExchangeParts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_HostedFixtureGain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostedZamCompX2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunOfOneFixtureGain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunOfOneZamCompX2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildAnswerTime)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceBuiltInGain)->Iterations(1)->Unit(benchmark::kMillisecond);
