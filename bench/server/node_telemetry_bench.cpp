// The node telemetry step with 64 nodes on the 7 channels: on the mix thread
// (gather and publish; target under 20 us a pass, nothing allocated), beside
// the same step over nodes that keep no telemetry; and on the level thread,
// the watcher's levels text beside the short form every other client gets.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "engine/base/alloc_audit.h"
#include "engine/core/audio_engine.h"
#include "engine/core/control/command_step.h"
#include "engine/core/meters/node_telemetry_publication.h"
#include "engine/dsp/node_factory.h"
#include "engine/server/node_telemetry_message.h"

namespace {
constexpr uint32_t kNodes = 64;
// Types whose nodes keep telemetry, from every family.
constexpr NodeType kTypes[] = {1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 28, 29, 30, 32, 34, 35};

// A node that keeps no telemetry: the step's walk without records.
struct QuietNode : DspNode {
    using DspNode::DspNode;
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 0; }
};

struct TelemetryRig {
    BenchSimRoot root;
    AudioEngine engine{{}, {}, {}};
    CommandStep step;

    explicit TelemetryRig(bool telemetry) {
        engine.prepare(false);
        for (uint32_t i = 0; i < kNodes; ++i) {
            DspNode* node = telemetry ? makeDspNode(kTypes[i % std::size(kTypes)], i + 1).release()
                                      : new QuietNode(i + 1);
            engine.mix.channels[i % 7].rack.emplace_back(node);
        }
        publishNodeTelemetry(engine.mixRecords(), step.gathering, step.spare);
    }
};

void runMixStep(benchmark::State& state, bool telemetry) {
    TelemetryRig rig(telemetry);
    AllocAuditTarget audit;
    for (auto _ : state) {
        AllocAuditScope scope(&audit);
        publishNodeTelemetry(rig.engine.mixRecords(), rig.step.gathering, rig.step.spare);
    }
    std::vector<NodeTelemetrySlot> published;
    rig.engine.copyNodeTelemetry(published);
    state.counters["records"] = double(published.size());
    state.counters["allocs_per_pass"] = double(audit.events.load()) / double(state.iterations());
}

void BM_MixTelemetryStep64Nodes(benchmark::State& state) { runMixStep(state, true); }
BENCHMARK(BM_MixTelemetryStep64Nodes);

void BM_MixTelemetryStep64NodesTelemetryOff(benchmark::State& state) { runMixStep(state, false); }
BENCHMARK(BM_MixTelemetryStep64NodesTelemetryOff);

// The level thread's work for a watcher: copy the list, write every object.
void BM_WatcherLevelsText64Records(benchmark::State& state) {
    TelemetryRig rig(true);
    std::vector<NodeTelemetrySlot> copy;
    std::string text;
    text.reserve(1 << 18);
    for (auto _ : state) {
        text.assign(R"({"type":"levels","persona_active_count":0)");
        rig.engine.copyNodeTelemetry(copy);
        text += R"(,"node_telemetry":[)";
        for (size_t i = 0; i < copy.size(); ++i) {
            if (i) text += ',';
            appendNodeTelemetryObject(text, copy[i]);
        }
        text += "]}";
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_WatcherLevelsText64Records);

// Every other client's form of the same tick: the text closed without the array.
void BM_UnwatchedLevelsText(benchmark::State& state) {
    std::string text;
    text.reserve(1 << 18);
    for (auto _ : state) {
        text.assign(R"({"type":"levels","persona_active_count":0)");
        text += '}';
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_UnwatchedLevelsText);
}  // namespace
