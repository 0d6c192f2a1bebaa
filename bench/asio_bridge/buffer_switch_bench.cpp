// The bridge's cost and timing as a workstation sees it: CPU the timing
// thread spends per buffer switch with all 24 channels active (beside the
// block's own duration, the budget it must fit in many times over), and the
// jitter of the switch intervals (beside the 1 ms p99 target at 128 frames).
// Each size runs twice: with the real-time class the scheduler task grants,
// and on a machine that refuses it (the timing thread at normal priority).
// Beside the bridge, in the same seconds, a bare thread of the same class
// sleeps to each block's due time with nothing of ours in the path: the
// jitter this machine's kernel timer gives at best (floor_jitter_*).
// On a virtual machine that hides steal time, thread CPU time also counts the
// time the virtual processor was taken away; a real-time thread, woken first
// when it returns, is charged most of it.
// VOCARI_BRIDGE_BENCH_SECONDS sets the run length of each case (default 10).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

struct SwitchLog {
    std::vector<int64_t> wakeQpc;
    std::vector<int64_t> threadCpuNs;
    std::atomic<size_t> count{0};
    std::atomic<int> fifoLevel{-1};  // the timing thread's, as bufferSwitch sees it
};
SwitchLog* g_log = nullptr;

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void onSwitch(long, ASIOBool) {
    size_t n = g_log->count.load();
    if (n >= g_log->wakeQpc.size()) return;
    if (n == 0) {
        sched_param param{};
        const bool fifo = (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO;
        g_log->fifoLevel.store(fifo && sched_getparam(0, &param) == 0 ? param.sched_priority : 0);
    }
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
    ~SleepFloor() {
        quit.store(true);
        if (worker.joinable()) worker.join();
    }
    std::vector<int64_t> wakeQpc() {
        quit.store(true);
        if (worker.joinable()) worker.join();
        wakes.resize(count.load());
        return wakes;
    }

private:
    void run(bool realtime) {
        if (realtime) {
            sched_param param{};
            param.sched_priority = 26;  // the level "Pro Audio" is granted
            sched_setscheduler(0, SCHED_FIFO, &param);
        }
        const int64_t periodNs = int64_t(frames) * 1'000'000'000 / 48000;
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
    std::atomic<bool> quit{false};
    std::thread worker;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// |interval - period| of successive wakes, past the first blocks (the
// bridge primes its lanes in them).
std::vector<double> intervalJitterUs(const std::vector<int64_t>& wakeQpc, double periodUs) {
    std::vector<double> jitter;
    for (size_t n = 10; n < wakeQpc.size(); ++n)
        jitter.push_back(std::fabs(double(wakeQpc[n] - wakeQpc[n - 1]) / 10 - periodUs));
    return jitter;
}

void BM_BridgeBufferSwitch(benchmark::State& state) {
    const long frames = long(state.range(0));
    const bool realtime = state.range(1) != 0;
    const char* secondsText = getenv("VOCARI_BRIDGE_BENCH_SECONDS");
    const double seconds = secondsText ? atof(secondsText) : 10.0;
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
    SwitchLog log;
    size_t blocks = size_t(seconds * 48000 / double(frames));
    log.wakeQpc.assign(blocks, 0);
    log.threadCpuNs.assign(blocks, 0);
    g_log = &log;
    std::vector<int64_t> floorWakes;
    for (auto _ : state) {
        log.count.store(0);
        SleepFloor floor(frames, realtime, blocks);
        driver->createBuffers(infos.data(), 24, frames, &g_callbacks);
        driver->start();
        while (log.count.load() < blocks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver->stop();
        driver->disposeBuffers();
        floorWakes = floor.wakeQpc();
        state.SetIterationTime(seconds);
    }
    // The first blocks prime the lanes; steady state starts after them.
    std::vector<double> cpuUs;
    const double periodUs = double(frames) * 1e6 / 48000;
    for (size_t n = 10; n < blocks; ++n) cpuUs.push_back(double(log.threadCpuNs[n] - log.threadCpuNs[n - 1]) / 1000);
    const std::vector<double> jitterUs = intervalJitterUs(log.wakeQpc, periodUs);
    const std::vector<double> floorUs = intervalJitterUs(floorWakes, periodUs);
    double cpuMean = 0;
    for (double v : cpuUs) cpuMean += v;
    cpuMean /= double(cpuUs.size());
    state.counters["cpu_us_mean"] = cpuMean;
    state.counters["cpu_us_p50"] = percentile(cpuUs, 0.50);
    state.counters["cpu_us_p99"] = percentile(cpuUs, 0.99);
    state.counters["block_us_budget"] = periodUs;
    state.counters["jitter_us_p50"] = percentile(jitterUs, 0.50);
    state.counters["jitter_us_p99"] = percentile(jitterUs, 0.99);
    state.counters["jitter_us_max"] = percentile(jitterUs, 1.0);
    state.counters["jitter_us_p99_target"] = 1000;
    if (!floorUs.empty()) {
        state.counters["floor_jitter_us_p50"] = percentile(floorUs, 0.50);
        state.counters["floor_jitter_us_p99"] = percentile(floorUs, 0.99);
        state.counters["floor_jitter_us_max"] = percentile(floorUs, 1.0);
        // The goal: the bridge's tail within 1.2x the bare sleeper's.
        state.counters["jitter_p99_over_floor"] = percentile(jitterUs, 0.99) / percentile(floorUs, 0.99);
    }
    state.counters["switches"] = double(jitterUs.size());
    state.counters["fifo_level"] = log.fifoLevel.load();
    g_log = nullptr;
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
