// The bus section of a mix pass: each bus with a live route mixes its sends,
// runs its output stage and appends the result to its staging, and the staging leaves in chunks of the pass's size, the first of
// a pass stamped with the pass's due time when nothing older waits before it.
#include <algorithm>
#include <cstring>

#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/routes/output_sends.h"
#include "engine/core/outputs/bus_writer.h"
#include "engine/core/outputs/output_smoothing.h"
#include "engine/core/outputs/output_stage.h"
#include "engine/core/meters/pass_meters.h"

namespace {

// Staging keeps what did not fill a whole chunk when passes change length;
// ten of this pass's chunks bound it, older samples giving way.
constexpr size_t kStagedChunks = 10;
// Requests of timer-paced passes tell the driver the usual 10 ms pass (480
// frames at 48 kHz); ASIO-paced ones tell it the ASIO block.
constexpr uint32_t kTimerPassFrames = 480;

// The bus's samples of this pass: its routes' sends, or the test pattern
// where a test set it.
float* produceOutput(const MixRecords& records, MixThreadContext& context, uint32_t output,
                     const SendPass& sends) noexcept {
    float* block = context.outputBlock.data();
    sendRoutesInto(records, output, sends, block, false);
    TestOutputPattern& pattern = records.mix.testPattern;
    if (pattern.outputMask.load(std::memory_order_relaxed) & (1u << output)) pattern.fill(output, block, sends.frames);
    return block;
}

// The stage already counts what its limiter processed and shaped; the report reads that pair.
void publishBusLimiter(BusHealth& health, const OutputStageStats& stage) noexcept {
    health.limiterSamples.set(stage.samples);
    health.limiterShapedSamples.set(stage.limited);
}
}  // namespace

void writeBusOutputs(const MixRecords& records, MixThreadContext& context, const PassClock& pass) noexcept {
    MixThreadState& mix = records.mix;
    if (!mix.controlHandle) return;
    const size_t chunk = size_t(pass.frames) * kLaneChannels;
    const size_t cap = kStagedChunks * chunk;
    const uint32_t requestFrames = pass.asioPaced ? uint32_t(pass.passBlock) : kTimerPassFrames;
    BusWriteLink link{mix.controlHandle,
                      mix.controlHandleGeneration.load(std::memory_order_relaxed),
                      mix.busRequestBuffer,
                      mix.busWriter,
                      records.published.health.bus,
                      mix.mixClock.qpcFrequency,
                      mix.mixClock.passNumber};
    const PassRamp ramp = passRamp(pass.frames);
    SendPass sends;
    sends.frames = pass.frames;
    sends.ramp = ramp;
    sends.headroomFrames = pass.headroomFrames;
    sends.gateFrames = pass.gateFrames;
    sends.asioBlock = pass.asioBlock;

    for (uint32_t bus = 0; bus < MixThreadState::kBuses; ++bus) {
        const uint32_t output = bus + MixThreadState::kFirstBusOutput;
        std::vector<float>& staging = mix.busStaging[bus];
        const bool routed = outputHasLiveRoute(mix, output);
        const float muteStart = mix.outputAudibleGain[output];
        const float muteEnd = stepToward(muteStart, mix.outputMuted[output] ? 0.0f : 1.0f, ramp);
        mix.outputAudibleGain[output] = muteEnd;
        mix.outputStage[output].writtenThisPass = 0;
        if (routed) {
            float* samples = produceOutput(records, context, output, sends);
            applyOutputGainAndClip(samples, pass.frames, mix.outputGain[output], muteStart, muteEnd, ramp,
                                   mix.outputStage[output]);
            measureOutputBlock(records, output, samples, pass.frames, mix.outputStage[output]);
            publishBusLimiter(records.published.health.bus[bus], mix.outputStage[output]);
            staging.insert(staging.end(), samples, samples + chunk);  // within the reserved capacity
            if (staging.size() > cap) staging.erase(staging.begin(), staging.begin() + (staging.size() - cap));
        }
        bool first = true;
        while (chunk > 0 && staging.size() >= chunk) {
            const bool stamped = pass.stamped && routed && first && staging.size() == chunk;
            writeBusTimed(link, BusWrite{bus, staging.data(), uint32_t(chunk * sizeof(float)), staging.size(),
                                         requestFrames, stamped, pass.stampQpc, pass.nowQpc, pass.wakeQpc});
            staging.erase(staging.begin(), staging.begin() + ptrdiff_t(chunk));
            first = false;
        }
        if (routed) {
            const uint32_t backlog = largestRouteBacklog(mix, output);
            OutputLatency& latency = mix.mixSide.latency[output];
            latency.outputPathLatencyMs = smoothedLatencyMs(
                latency.outputPathLatencyMs, double(staging.size() / kLaneChannels) + largestInputPathFrames(mix, output));
            latency.routeBacklogMs = smoothedLatencyMs(latency.routeBacklogMs, double(backlog));
        }
    }
}
