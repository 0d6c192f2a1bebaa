// A plugin scan's children started from a large engine while a mix-like
// thread runs its 10 ms passes: the longest pass with no scan, with a scan of
// every bundle under /usr/lib/vst3 (Debian's zam-plugins) as the engine
// starts its scan children, and with the same scan started the way
// children used to be started (a job keeper and a child forked from the
// engine, as the reference). The three alternate after a warm-up, three
// rounds each; counters are the medians of each mode's longest pass, and of
// each mode's time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugins/plugin_scanner.h"
#include "engine/plugins/scan_child.h"
#include "platform/win/process_launch.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kEngineBytes = size_t(1) << 30;     // what a large engine holds
constexpr size_t kWorkingBytes = size_t(32) << 20;   // what one pass writes to
constexpr size_t kPage = 4096;
constexpr auto kPeriod = std::chrono::milliseconds(10);

std::vector<std::string> bundles() {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/vst3", error))
        if (entry.path().extension() == ".vst3") found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Writes one byte in every page of its working set every period and keeps
// the longest pass, as the mix thread writes its buffers.
class MixLikeThread {
public:
    MixLikeThread() : working(kWorkingBytes, 1), thread([this] { run(); }) {}
    ~MixLikeThread() {
        stopping = true;
        thread.join();
    }
    double takeLongestMs() { return longestUs.exchange(0) / 1000.0; }

private:
    void run() {
        auto next = Clock::now();
        while (!stopping) {
            const auto start = Clock::now();
            for (size_t at = 0; at < working.size(); at += kPage) working[at] = char(working[at] + 1);
            const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
            long seen = longestUs.load();
            while (us > seen && !longestUs.compare_exchange_weak(seen, us)) {
            }
            next += kPeriod;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<char> working;
    std::atomic<bool> stopping{false};
    std::atomic<long> longestUs{0};
    std::thread thread;
};

void drain(HANDLE pipe) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
    }
}

void scanAsTheEngineDoes(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        ScanChild child;
        if (PluginScanner::startScanChild(child, VOCARI_ENGINE_PROGRAM, path)) drain(child.stdoutRead);
    }
}

// The reference: a keeper forked for the job, which stays a copy of the
// engine for the job's life, and the child forked, then started.
void scanByForking(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        int keeperPipe[2], output[2];
        if (pipe2(keeperPipe, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
        const pid_t keeper = fork();
        if (keeper == 0) {
            // Only the engine's end keeps the keeper alive.
            close(keeperPipe[1]);
            close(output[0]);
            close(output[1]);
            char byte;
            while (read(keeperPipe[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(keeperPipe[0]);
        const pid_t child = fork();
        if (child == 0) {
            dup2(output[1], 1);
            const char* argv[] = {VOCARI_ENGINE_PROGRAM, "--scan-plugin", path.c_str(), nullptr};
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        close(output[1]);
        char buffer[4096];
        while (read(output[0], buffer, sizeof buffer) > 0) {
        }
        close(output[0]);
        waitpid(child, nullptr, 0);
        close(keeperPipe[1]);
        waitpid(keeper, nullptr, 0);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ScanBesideAMixThread(benchmark::State& state) {
    const std::vector<std::string> paths = bundles();
    if (paths.empty()) {
        state.SkipWithError("no bundles under /usr/lib/vst3 (Debian's zam-plugins)");
        return;
    }
    std::unique_ptr<char[]> engine(new char[kEngineBytes]);
    std::memset(engine.get(), 1, kEngineBytes);
    MixLikeThread mix;
    constexpr int kModes = 3;
    const char* names[kModes] = {"no_scan", "scan", "scan_forked"};
    std::vector<double> longest[kModes], seconds[kModes];
    const auto runMode = [&](int mode) {
        mix.takeLongestMs();
        const auto start = Clock::now();
        if (mode == 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        if (mode == 1) scanAsTheEngineDoes(paths);
        if (mode == 2) scanByForking(paths);
        seconds[mode].push_back(std::chrono::duration<double>(Clock::now() - start).count());
        longest[mode].push_back(mix.takeLongestMs());
    };
    scanAsTheEngineDoes(paths);  // warm-up: the plugins' files and the engine's in the page cache
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round)
            for (int mode = 0; mode < kModes; ++mode) runMode(mode);
    }
    for (int mode = 0; mode < kModes; ++mode) {
        state.counters[std::string(names[mode]) + "_pass_max_ms"] = median(longest[mode]);
        state.counters[std::string(names[mode]) + "_s"] = median(seconds[mode]);
    }
    state.counters["bundles"] = double(paths.size());
}
BENCHMARK(BM_ScanBesideAMixThread)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
