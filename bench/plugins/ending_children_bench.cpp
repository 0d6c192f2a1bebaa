// How long ending 64 hosting children of the test gain plugin takes, as the
// engine ends them when it closes (every child told to leave at once, one
// shared grace, those still there terminated together), beside the reference
// of ending the same children one after another (each told to leave, waited
// for within a grace of its own and ended before the next is told). Starting
// and loading the children is not timed. A warm-up round each, then rounds
// that alternate which side goes first; counters are each side's median in
// milliseconds, their ratio and the machine's load.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "engine/plugins/link_teardown.h"
#include "engine/plugins/plugin_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using Links = std::vector<std::unique_ptr<WorkerProcessLink>>;

constexpr int kChildren = 64;
constexpr int kRounds = 5;
constexpr DWORD kGraceMs = PluginHost::kEndGraceMs;

// Every child started and loaded; empty when one did not start or load.
Links startGainChildren() {
    Links links;
    for (int i = 0; i < kChildren; ++i) {
        auto link = std::make_unique<WorkerProcessLink>();
        if (!link->launchPlugin(VOCARI_ENGINE_PROGRAM, VOCARI_FIXTURE_GAIN, 480, 2, 48000)) return {};
        links.push_back(std::move(link));
    }
    const auto due = Clock::now() + std::chrono::seconds(120);
    for (const auto& link : links)
        while (!link->isLoaded()) {
            if (Clock::now() > due) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    return links;
}

void endOneAfterAnother(Links& links) {
    for (auto& link : links) {
        link->requestStop();
        if (!link->awaitChildExit(kGraceMs)) link->terminateChild();
        link.reset();
    }
    links.clear();
}

// The milliseconds one side took to end a fresh set of children, or -1 when
// the children could not be started.
double timeEnding(bool together) {
    Links links = startGainChildren();
    if (links.empty()) return -1;
    const auto start = Clock::now();
    if (together)
        endLinksTogether(links, kGraceMs);
    else
        endOneAfterAnother(links);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage() {
    double load = -1.0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

void BM_EndSixtyFourGainChildren(benchmark::State& state) {
    // As in the tests: the children open no window, so no display is wanted.
    setenv("DISPLAY", "unix:65535", 1);
    std::vector<double> together, oneByOne;
    for (auto _ : state) {
        if (timeEnding(true) < 0 || timeEnding(false) < 0) return state.SkipWithError("the children did not load");
        for (int round = 0; round < kRounds; ++round) {
            const bool togetherFirst = round % 2 == 0;
            if (!togetherFirst) oneByOne.push_back(timeEnding(false));
            together.push_back(timeEnding(true));
            if (togetherFirst) oneByOne.push_back(timeEnding(false));
        }
    }
    if (std::min(*std::min_element(together.begin(), together.end()),
                 *std::min_element(oneByOne.begin(), oneByOne.end())) < 0)
        return state.SkipWithError("the children did not load");
    state.counters["together_ms"] = median(together);
    state.counters["one_after_another_ms"] = median(oneByOne);
    state.counters["ratio"] = median(together) / std::max(median(oneByOne), 1e-9);
    state.counters["children"] = kChildren;
    state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_EndSixtyFourGainChildren)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
