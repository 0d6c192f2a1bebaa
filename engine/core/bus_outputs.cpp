// The bus section of a mix pass: each routed bus's output samples go into its
// staging, and the staging leaves in chunks of the pass's size, the first of
// a pass stamped with the pass's due time when nothing older waits before it.
#include <algorithm>
#include <cstring>

#include "engine/core/audio_engine.h"
#include "engine/core/mix_status_build.h"
#include "engine/core/mix_thread.h"
#include "engine/core/output_stage.h"
#include "engine/core/pass_meters.h"

namespace {
bool outputRouted(const AudioEngine& engine, uint32_t output) noexcept {
    for (uint32_t ch = 0; ch < AudioEngine::kChannels; ++ch)
        if (engine.routeEnabled[ch * AudioEngine::kOutputs + output]) return true;
    return false;
}

// The output strip's samples of this pass. Until the output stage exists an
// output carries silence, or the test pattern where a test set it.
float* produceOutput(AudioEngine& engine, MixThreadContext& context, uint32_t output, uint32_t frames) noexcept {
    float* block = context.outputBlock.data();
    if (engine.testPattern.outputMask.load(std::memory_order_relaxed) & (1u << output))
        engine.testPattern.fill(output, block, frames);
    else
        std::memset(block, 0, sizeof(float) * 2 * frames);
    return block;
}
}  // namespace

void writeBusOutputs(AudioEngine& engine, MixThreadContext& context, const PassClock& pass) noexcept {
    if (!engine.controlHandle) return;
    const size_t chunk = size_t(pass.frames) * 2;
    const size_t cap = 10 * chunk;
    const uint32_t requestFrames = pass.asioPaced ? uint32_t(pass.passBlock) : 480u;
    const PassRamp ramp = passRamp(pass.frames);

    for (uint32_t bus = 0; bus < AudioEngine::kBuses; ++bus) {
        const uint32_t output = bus + AudioEngine::kFirstBusOutput;
        std::vector<float>& staging = engine.busStaging[bus];
        const bool routed = outputRouted(engine, output);
        const float muteStart = engine.outputAudibleGain[output];
        const float muteEnd = stepToward(muteStart, engine.outputMuted[output] ? 0.0f : 1.0f, ramp);
        engine.outputAudibleGain[output] = muteEnd;
        engine.outputStage[output].writtenThisPass = 0;
        if (routed) {
            float* samples = produceOutput(engine, context, output, pass.frames);
            applyOutputGainAndClip(samples, pass.frames, engine.outputGain[output], muteStart, muteEnd, ramp,
                                   engine.outputStage[output]);
            measureOutputBlock(engine, output, samples, pass.frames, engine.outputStage[output]);
            staging.insert(staging.end(), samples, samples + chunk);  // within the reserved capacity
            if (staging.size() > cap) staging.erase(staging.begin(), staging.begin() + (staging.size() - cap));
        }
        bool first = true;
        while (chunk > 0 && staging.size() >= chunk) {
            const bool stamped = pass.stamped && routed && first && staging.size() == chunk;
            engine.writeBusTimed(int(bus), staging.data(), uint32_t(chunk * sizeof(float)), staging.size(),
                                 requestFrames, stamped, pass.stampQpc, pass.nowQpc, pass.wakeQpc);
            staging.erase(staging.begin(), staging.begin() + ptrdiff_t(chunk));
            first = false;
        }
        estimateOutputLatency(engine, output, uint32_t(staging.size() / 2));
    }
}
