// The bridge's cost and timing as a workstation sees it: CPU the timing
// thread spends per buffer switch with all 24 channels active (beside the
// block's own duration, the budget it must fit in many times over), and the
// jitter of the switch intervals (beside the 1 ms p99 target at 128 frames).
// Each size runs twice: with the real-time class the scheduler task grants,
// and on a machine that refuses it (the timing thread at normal priority).
// Beside the bridge, in the same seconds, a bare thread of the same class
// sleeps to each block's due time with nothing of ours in the path: the
// jitter this machine's kernel timer gives at best (floor_jitter_*).
//
// A p99 of a few seconds on a shared virtual machine is mostly the host's
// scheduling noise, so each case runs a warm-up round and then several rounds
// with both sides in the same seconds (which of them starts first alternates).
// Each round gives its own ratio of the two p99s; the case reports the median
// of those ratios with their smallest and largest, the medians of the rounds'
// p50/p99/max on each side, and the one-minute load average before and after.
// The goal is the median ratio at most jitter_p99_over_floor_goal.
//
// On a virtual machine that hides steal time, thread CPU time also counts the
// time the virtual processor was taken away; a real-time thread, woken first
// when it returns, is charged most of it.
// VOCARI_BRIDGE_BENCH_SECONDS sets each round's length (default 6; longer
// where a round would hold fewer than 1000 switches), VOCARI_BRIDGE_BENCH_ROUNDS
// how many rounds a case runs (default 7).
// Every round is also printed to standard error as it ends.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/inproc_server.h"
#include "tools/asio_host/asio_host.h"

namespace {

constexpr double kRate = 48000;
constexpr double kGoal = 1.2;                // the bridge's p99 over the sleeper's
constexpr double kWarmUpSeconds = 1.0;       // lanes' first pages, caches, the timer's thread
constexpr size_t kPrimingBlocks = 10;        // the bridge primes its lanes in them
// A p99 needs its tail: a round holds at least this many switches, so a
// round of 1024-frame blocks runs 21 s however short the others are.
constexpr size_t kMinSwitchesPerRound = 1000;

double envNumber(const char* name, double fallback) {
    const char* text = getenv(name);
    return text && atof(text) > 0 ? atof(text) : fallback;
}

double loadAverage() {
    double load = -1.0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The calling thread's FIFO level, 0 outside the real-time class.
int fifoLevel() {
    sched_param param{};
    const bool fifo = (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
    return fifo && sched_getparam(0, &param) == 0 ? param.sched_priority : 0;
}

// Filled by the host's bufferSwitch on the timing thread; sized before a
// round starts, so the callback only stores.
struct SwitchLog {
    std::vector<int64_t> wakeQpc;
    std::vector<int64_t> threadCpuNs;
    std::atomic<size_t> count{0};
    std::atomic<int> fifoLevel{-1};
};
SwitchLog* g_log = nullptr;

void onSwitch(long, ASIOBool) {
    size_t n = g_log->count.load();
    if (n >= g_log->wakeQpc.size()) return;
    if (n == 0) g_log->fifoLevel.store(fifoLevel());
    g_log->wakeQpc[n] = qpcNow();
    g_log->threadCpuNs[n] = threadCpuNs();
    g_log->count.store(n + 1);
}

ASIOCallbacks g_callbacks{onSwitch, nullptr, nullptr, nullptr};

// Wakes at every block's due time on the kernel's absolute sleep alone.
class SleepFloor {
public:
    SleepFloor(long frames, bool realtime, size_t blocks) : frames(frames), wakes(blocks, 0) {
        worker = std::thread([this, realtime] { run(realtime); });
    }
    ~SleepFloor() { join(); }
    std::vector<int64_t> wakeQpc() {
        join();
        wakes.resize(count.load());
        return wakes;
    }
    int fifoLevel() const { return level.load(); }

private:
    void join() {
        quit.store(true);
        if (worker.joinable()) worker.join();
    }
    void run(bool realtime) {
        if (realtime) {
            sched_param param{};
            param.sched_priority = 26;  // the level "Pro Audio" is granted
            sched_setscheduler(0, SCHED_FIFO, &param);
        }
        level.store(::fifoLevel());
        const int64_t periodNs = int64_t(frames) * 1'000'000'000 / int64_t(kRate);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (size_t n = 0; n < wakes.size() && !quit.load(); ++n) {
            int64_t ns = int64_t(next.tv_sec) * 1'000'000'000 + next.tv_nsec + periodNs;
            next.tv_sec = ns / 1'000'000'000;
            next.tv_nsec = ns % 1'000'000'000;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
            wakes[n] = monotonicQpcNow();
            count.store(n + 1);
        }
    }

    const long frames;
    std::vector<int64_t> wakes;
    std::atomic<size_t> count{0};
    std::atomic<int> level{-1};
    std::atomic<bool> quit{false};
    std::thread worker;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

// |interval - period| of successive wakes, past the priming blocks.
std::vector<double> intervalJitterUs(const std::vector<int64_t>& wakeQpc, double periodUs) {
    std::vector<double> jitter;
    for (size_t n = kPrimingBlocks; n < wakeQpc.size(); ++n)
        jitter.push_back(std::fabs(double(wakeQpc[n] - wakeQpc[n - 1]) / 10 - periodUs));
    return jitter;
}

struct Tail {
    double p50 = 0, p99 = 0, max = 0;
};

Tail tailOf(const std::vector<double>& jitterUs) {
    return Tail{percentile(jitterUs, 0.50), percentile(jitterUs, 0.99), percentile(jitterUs, 1.0)};
}

struct Round {
    Tail bridge, floor;
    double ratio = 0;
    size_t switches = 0;
    std::vector<double> cpuUs;  // per switch, past the priming blocks
    int bridgeLevel = -1, floorLevel = -1;
};

// The figures of one round from both sides' wakes.
Round figuresOf(const SwitchLog& log, const std::vector<int64_t>& floorWakes, long frames) {
    const double periodUs = double(frames) * 1e6 / kRate;
    Round round;
    const std::vector<double> bridgeJitter = intervalJitterUs(log.wakeQpc, periodUs);
    round.bridge = tailOf(bridgeJitter);
    round.floor = tailOf(intervalJitterUs(floorWakes, periodUs));
    round.ratio = round.floor.p99 > 0 ? round.bridge.p99 / round.floor.p99 : 0;
    round.switches = bridgeJitter.size();
    for (size_t n = kPrimingBlocks; n < log.threadCpuNs.size(); ++n)
        round.cpuUs.push_back(double(log.threadCpuNs[n] - log.threadCpuNs[n - 1]) / 1000);
    round.bridgeLevel = log.fifoLevel.load();
    return round;
}

// One run of the bridge and a bare sleeper side by side for `blocks` blocks.
Round runRound(IASIO* driver, std::vector<ASIOBufferInfo>& infos, long frames, bool realtime, size_t blocks,
               bool floorFirst) {
    SwitchLog log;
    log.wakeQpc.assign(blocks, 0);
    log.threadCpuNs.assign(blocks, 0);
    g_log = &log;
    std::unique_ptr<SleepFloor> floor;
    if (floorFirst) floor = std::make_unique<SleepFloor>(frames, realtime, blocks);
    driver->createBuffers(infos.data(), long(infos.size()), frames, &g_callbacks);
    driver->start();
    if (!floorFirst) floor = std::make_unique<SleepFloor>(frames, realtime, blocks);
    while (log.count.load() < blocks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver->stop();
    driver->disposeBuffers();
    // The sleeper that started second still has its last blocks to go.
    if (!floorFirst) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<int64_t> floorWakes = floor->wakeQpc();
    g_log = nullptr;
    Round round = figuresOf(log, floorWakes, frames);
    round.floorLevel = floor->fifoLevel();
    return round;
}

template <class Pick>
std::vector<double> each(const std::vector<Round>& rounds, Pick pick) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(pick(r));
    return values;
}

// The median of the rounds' figures under `name`, beside their smallest and largest.
void putSpread(benchmark::UserCounters& c, const std::string& name, const std::vector<double>& values) {
    c[name] = median(values);
    c[name + "_min"] = *std::min_element(values.begin(), values.end());
    c[name + "_max"] = *std::max_element(values.begin(), values.end());
}

// CPU per switch over every round's switches, beside the block it must fit in.
void reportCpu(benchmark::UserCounters& c, const std::vector<Round>& rounds, long frames) {
    std::vector<double> cpuUs;
    for (const Round& r : rounds) cpuUs.insert(cpuUs.end(), r.cpuUs.begin(), r.cpuUs.end());
    double cpuMean = 0;
    for (double v : cpuUs) cpuMean += v;
    c["cpu_us_mean"] = cpuMean / std::max<double>(1.0, double(cpuUs.size()));
    c["cpu_us_p50"] = percentile(cpuUs, 0.50);
    c["cpu_us_p99"] = percentile(cpuUs, 0.99);
    c["block_us_budget"] = double(frames) * 1e6 / kRate;
}

void reportJitter(benchmark::UserCounters& c, const std::vector<Round>& rounds) {
    c["jitter_us_p50"] = median(each(rounds, [](const Round& r) { return r.bridge.p50; }));
    putSpread(c, "jitter_us_p99", each(rounds, [](const Round& r) { return r.bridge.p99; }));
    c["jitter_us_max"] = median(each(rounds, [](const Round& r) { return r.bridge.max; }));
    c["jitter_us_p99_target"] = 1000;
    c["floor_jitter_us_p50"] = median(each(rounds, [](const Round& r) { return r.floor.p50; }));
    putSpread(c, "floor_jitter_us_p99", each(rounds, [](const Round& r) { return r.floor.p99; }));
    c["floor_jitter_us_max"] = median(each(rounds, [](const Round& r) { return r.floor.max; }));
    putSpread(c, "jitter_p99_over_floor", each(rounds, [](const Round& r) { return r.ratio; }));
    c["jitter_p99_over_floor_goal"] = kGoal;
}

void report(benchmark::State& state, const std::vector<Round>& rounds, long frames, double roundSeconds,
            double loadBefore, double loadAfter) {
    auto& c = state.counters;
    reportCpu(c, rounds, frames);
    reportJitter(c, rounds);
    c["rounds"] = double(rounds.size());
    c["round_s"] = roundSeconds;
    c["switches_per_round"] = double(rounds.front().switches);
    c["fifo_level"] = rounds.front().bridgeLevel;
    c["floor_fifo_level"] = rounds.front().floorLevel;
    c["load1_before"] = loadBefore;
    c["load1_after"] = loadAfter;
}

void printRound(long frames, bool realtime, size_t index, const Round& r) {
    std::fprintf(stderr,
                 "bridge switch frames=%ld realtime=%d round %zu: bridge p50/p99/max %.0f/%.0f/%.0f us, "
                 "sleeper %.0f/%.0f/%.0f us, p99 ratio %.2f, load1 %.2f\n",
                 frames, realtime ? 1 : 0, index, r.bridge.p50, r.bridge.p99, r.bridge.max, r.floor.p50, r.floor.p99,
                 r.floor.max, r.ratio, loadAverage());
}

void BM_BridgeBufferSwitch(benchmark::State& state) {
    const long frames = long(state.range(0));
    const bool realtime = state.range(1) != 0;
    const double roundSeconds = envNumber("VOCARI_BRIDGE_BENCH_SECONDS", 6.0);
    const int roundCount = int(envNumber("VOCARI_BRIDGE_BENCH_ROUNDS", 7.0));
    char rootTemplate[] = "/tmp/vocari-bridge-bench-XXXXXX";
    setenv("VOCARI_SIM_ROOT", mkdtemp(rootTemplate), 1);
    if (!realtime) updateMachineJson([](nlohmann::json& doc) { doc["scheduler"] = {{"realtime", false}}; });
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const char* argv[] = {"regsvr32", "/s", VOCARI_BRIDGE_LIBRARY};
    if (runRegsvr32(3, argv) != 0) {
        state.SkipWithError("the bridge does not register");
        return;
    }
    std::string error;
    IASIO* driver = loadRegisteredAsioDriver("Vocari", error);
    if (!driver) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<ASIOBufferInfo> infos;
    for (long c = 0; c < 24; ++c) infos.push_back(ASIOBufferInfo{ASIOBool(c < 12), c % 12, {}});
    const auto blocksFor = [frames](double seconds) { return size_t(seconds * kRate / double(frames)) + kPrimingBlocks; };
    const size_t roundBlocks = std::max(blocksFor(roundSeconds), kMinSwitchesPerRound + kPrimingBlocks);
    std::vector<Round> rounds;
    double loadBefore = 0, loadAfter = 0;
    for (auto _ : state) {
        loadBefore = loadAverage();
        runRound(driver, infos, frames, realtime, blocksFor(kWarmUpSeconds), true);
        for (int r = 0; r < roundCount; ++r) {
            rounds.push_back(runRound(driver, infos, frames, realtime, roundBlocks, r % 2 == 0));
            printRound(frames, realtime, rounds.size(), rounds.back());
        }
        loadAfter = loadAverage();
        state.SetIterationTime(double(roundBlocks) * double(frames) / kRate * roundCount);
    }
    report(state, rounds, frames, double(roundBlocks) * double(frames) / kRate, loadBefore, loadAfter);
    driver->Release();
    CoUninitialize();
    SimMachine::forgetCurrent();
    releaseDriverSharedMemory();
}

}  // namespace

BENCHMARK(BM_BridgeBufferSwitch)
    ->ArgNames({"frames", "realtime"})
    ->ArgsProduct({{64, 128, 1024}, {1, 0}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
