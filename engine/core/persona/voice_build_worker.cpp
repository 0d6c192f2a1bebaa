// The voice build worker: one background thread that consumes persona
// requests lowest channel first, builds the pool when asked, and otherwise
// recovers channels whose conversion worker died or stopped making progress.
#include "engine/core/persona/voice_build_worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "engine/base/console_line.h"
#include "engine/core/audio_engine.h"
#include "engine/persona/model_file_open.h"
#include "platform/win/mmcss.h"

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string chName(int ch) { return "[AudioEngine] Persona ch" + std::to_string(ch); }

// Detaches the channel's stage, retires it and leaves the pending bit set.
void takeStageOff(AudioEngine& engine, int ch) {
    engine.persona.personaPendingMask.fetch_or(1u << uint32_t(ch));
    engine.retireStageDetached(engine.detachLiveStage(ch));
}

struct ConsumedRequest {
    int channel = -1;
    uint64_t generation = 0;
    bool enabled = false;
    PersonaConfig config;
};

void applyContained(AudioEngine& engine, const ConsumedRequest& r) {
    try {
        engine.personaApplyTarget(r.channel, r.generation, r.enabled, r.config);
        return;
    } catch (const std::exception& e) {
        printErrLine("[AudioEngine] personaApplyTarget escaped on ch" + std::to_string(r.channel) + ": " +
                     e.what() + " \u2014 containing (channel failed, engine alive)");
    } catch (...) {
        printErrLine("[AudioEngine] personaApplyTarget escaped on ch" + std::to_string(r.channel) +
                " (non-std) \u2014 containing");
    }
    const uint32_t bit = 1u << uint32_t(r.channel);
    engine.persona.personaPendingMask.fetch_and(~bit);
    engine.persona.personaFailedMask.fetch_or(bit);
    engine.persona.personaRetargetFallbacks.fetch_add(1);
}

}  // namespace

void recoverFaultedStage(AudioEngine& engine, VoiceWorkerLocal& local) {
    const uint32_t faults = engine.persona.stageFaultMask.load(std::memory_order_acquire);
    if (faults == 0) return;
    int ch = 0;
    while (!(faults & (1u << uint32_t(ch)))) ++ch;
    const int64_t now = local.nowNs ? local.nowNs() : steadyNowNs();
    std::deque<int64_t>& times = local.recoveryTimes[size_t(ch)];
    while (!times.empty() && now - times.front() > 60'000'000'000LL) times.pop_front();
    engine.persona.channelRecoveries[size_t(ch)].fetch_add(1);
    takeStageOff(engine, ch);
    if (times.size() < 3) {
        times.push_back(now);
        printErrLine(chName(ch) + " worker died \u2014 auto-recovering (" + std::to_string(times.size()) +
                "/3 this minute)");
        engine.persona.personaRecoveries.fetch_add(1);
        engine.rerequestPersona(ch);
    } else {
        printErrLine(chName(ch) + " died repeatedly \u2014 surfacing failure");
        engine.persona.personaFailedMask.fetch_or(1u << uint32_t(ch));
    }
}

void checkWedgedStages(AudioEngine& engine, VoiceWorkerLocal& local) {
    for (int ch = 0; ch < int(AudioEngine::kChannels); ++ch) {
        const size_t c = size_t(ch);
        PersonaStage* stage = engine.persona.liveStage[c].load(std::memory_order_acquire);
        if (!stage) {
            local.wedgeCount[c] = 0;
            continue;
        }
        const int64_t passes = int64_t(stage->workerPasses());
        if (passes == 0) {
            local.wedgeCount[c] = 0;
            continue;
        }
        if (passes == local.lastPasses[c]) {
            if (stage->hasFailed()) {
                local.wedgeCount[c] = 0;
            } else if (++local.wedgeCount[c] > 7) {
                printErrLine(chName(ch) + " worker WEDGED \u2014 auto-recovering");
                local.wedgeCount[c] = 0;
                engine.persona.personaRecoveries.fetch_add(1);
                engine.persona.channelRecoveries[c].fetch_add(1);
                takeStageOff(engine, ch);
                engine.rerequestPersona(ch);
            }
        } else {
            local.wedgeCount[c] = 0;
        }
        local.lastPasses[c] = passes;
    }
}

void runPersonaMaintenance(AudioEngine& engine, VoiceWorkerLocal& local) {
    recoverFaultedStage(engine, local);
    checkWedgedStages(engine, local);
    engine.idleRealTimeCheck();
}

bool AudioEngine::waitForPersonaWork(std::unique_lock<std::mutex>& lock,
                                     std::chrono::steady_clock::time_point deadline) {
    auto wanted = [this] {
        return !persona.workerRunning.load() || (persona.poolWanted && !persona.pool && persona.prewarmState.load() != 3) ||
               personaGenerationsChanged();
    };
    return persona.voiceCv.wait_until(lock, deadline, wanted);
}

void AudioEngine::voiceBuildWorker(AudioEngine* engine) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    VoiceWorkerLocal local;
    PersonaState& p = engine->persona;
    // A model being read when the engine stops must not hold up the join.
    stopModelReadsWith(&p.workerRunning);
    while (p.workerRunning.load()) {
        ConsumedRequest request;
        bool buildPool = false;
        {
            std::unique_lock<std::mutex> lock(p.voiceMutex);
            const auto now = std::chrono::steady_clock::now();
            const auto deadline = now + std::chrono::milliseconds(250);
            engine->waitForPersonaWork(lock, deadline < now ? std::chrono::steady_clock::time_point::max() : deadline);
            if (!p.workerRunning.load()) return;
            for (uint32_t c = 0; c < kChannels; ++c) {
                if (p.slots[c].generation == p.appliedGeneration[c]) continue;
                request.channel = int(c);
                request.generation = p.slots[c].generation;
                request.enabled = p.slots[c].enabled;
                request.config = p.slots[c].config;
                break;
            }
            if (request.channel < 0) buildPool = p.poolWanted && !p.pool && p.prewarmState.load() != 3;
        }
        if (request.channel >= 0) {
            applyContained(*engine, request);
            std::lock_guard<std::mutex> lock(p.voiceMutex);
            p.appliedGeneration[size_t(request.channel)] = request.generation;
        } else if (buildPool) {
            engine->startPersonaPool();
        } else {
            runPersonaMaintenance(*engine, local);
        }
    }
}
