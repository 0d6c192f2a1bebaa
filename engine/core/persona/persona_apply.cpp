// Applying one consumed persona request on the voice build worker: the
// cheapest way that works (same voice, resident retarget, parked stage, new
// build), then a ladder of recovery when a build fails.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/base/console_line.h"
#include "engine/core/audio_engine.h"
#include "engine/persona/model_file_open.h"
#include "engine/persona/persona_validation.h"
#include "engine/voices/voice_catalog.h"

namespace {

std::string chText(int ch) { return std::to_string(ch); }

// A read cut short by the worker's stop says nothing of the voice's files.
std::string buildStoppedLine(int ch) {
    return "[AudioEngine] Persona ch" + chText(ch) + " build stopped: " + kBuildWorkerStopping;
}

bool residentSwitch() {
    // The environment is read once, on the first call; later changes have no effect. Unset means
    // on, and any value starting with 0 means off.
    static const bool on = [] {
        const char* v = std::getenv("VOCARI_RESIDENT");
        return !(v && v[0] == '0');
    }();
    return on;
}

// Covers what a stage can take over without a new session. Where the session matches as well, a
// request differs from the applied one at most in details such as its voice id.
bool sameRetrievalAndControls(const PersonaConfig& a, const PersonaConfig& b) {
    return a.speakerId == b.speakerId && a.retrievalBin == b.retrievalBin && a.centroidsBin == b.centroidsBin &&
           a.assignBin == b.assignBin && a.f0UpKey == b.f0UpKey && a.indexRate == b.indexRate;
}

// Stages with a DSP voice or a chain are never parked, so the parked keys below need not compare
// either.
bool parkable(const PersonaConfig& c) { return !c.dspMode && !c.hasChain; }

// The key for reuse as is. f0UpKey and indexRate are left out because takeOrBuild sets both on
// every parked stage it hands on.
bool sameParkedVoice(const PersonaConfig& a, const PersonaConfig& b) {
    return a.genOnnx == b.genOnnx && a.contentOnnx == b.contentOnnx && a.retrievalBin == b.retrievalBin &&
           a.centroidsBin == b.centroidsBin && a.assignBin == b.assignBin && a.pitchBackend == b.pitchBackend &&
           a.vadSensitivity == b.vadSensitivity && a.speakerId == b.speakerId && a.nprobe == b.nprobe &&
           a.blockMs == b.blockMs && a.startFactor == b.startFactor;
}

// The looser key: speaker and retrieval files may differ, and takeOrBuild then sets them on the
// stage.
bool sameParkedSession(const PersonaConfig& a, const PersonaConfig& b) {
    return a.genOnnx == b.genOnnx && a.contentOnnx == b.contentOnnx && a.pitchBackend == b.pitchBackend &&
           a.vadSensitivity == b.vadSensitivity && a.nprobe == b.nprobe && a.blockMs == b.blockMs &&
           a.startFactor == b.startFactor;
}

// A DSP voice named by an id the catalog lacks builds no chain, and the line
// that ends the request says nothing of why.
bool namesNoBuiltInVoice(const PersonaConfig& c) {
    return c.dspMode && !c.hasChain && !findVoice(voiceCatalog(), c.dspVoiceId);
}

// Lets a swap land between words: at most 75 x 20 ms while the live voice talks.
void waitForPause(PersonaStage* live) {
    // After 1.5 s the caller goes on even if the voice still talks; a null stage returns at once.
    for (int i = 0; i < 75 && live && live->inputActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

// Takes over the stage: it ends up either parked or retired. A null one is ignored.
void AudioEngine::parkStage(const PersonaConfig& config, PersonaStageHandle stage) {
    if (!stage) return;
    if (!parkable(config)) {
        retireStageDetached(std::move(stage));
        return;
    }
    // Retiring an equal entry first keeps each key unique and may spare another voice from the
    // eviction below.
    retireStageDetached(takeParkedExact(config));
    auto& parked = persona.parkedStages;
    // At most three stages stay parked. The stamp grows with each parking, so the lowest one marks
    // the stage parked longest ago.
    while (parked.size() >= 3) {
        size_t oldest = 0;
        for (size_t i = 1; i < parked.size(); ++i)
            if (parked[i].stamp < parked[oldest].stamp) oldest = i;
        retireStageDetached(std::move(parked[oldest].stage));
        parked.erase(parked.begin() + long(oldest));
    }
    parked.push_back(ParkedStage{std::move(stage), config, ++persona.parkStamp});
}

// The entry leaves the pool along with its stage, so the caller becomes the sole owner and must
// swap it in, park it or retire it.
PersonaStageHandle AudioEngine::takeParkedExact(const PersonaConfig& config) {
    if (!parkable(config)) return nullptr;
    auto& parked = persona.parkedStages;
    for (size_t i = 0; i < parked.size(); ++i) {
        if (!parkable(parked[i].config) || !sameParkedVoice(parked[i].config, config)) continue;
        PersonaStageHandle stage = std::move(parked[i].stage);
        parked.erase(parked.begin() + long(i));
        return stage;
    }
    return nullptr;
}

PersonaStageHandle AudioEngine::takeParkedSameSession(const PersonaConfig& config) {
    // Two configs without a genOnnx would match on that field, so an empty one is turned away.
    if (!parkable(config) || config.genOnnx.empty()) return nullptr;
    auto& parked = persona.parkedStages;
    long best = -1;
    for (size_t i = 0; i < parked.size(); ++i) {
        if (!parkable(parked[i].config) || !sameParkedSession(parked[i].config, config)) continue;
        // Among several matches the one parked last wins.
        if (best < 0 || parked[i].stamp > parked[size_t(best)].stamp) best = long(i);
    }
    if (best < 0) return nullptr;
    PersonaStageHandle stage = std::move(parked[size_t(best)].stage);
    parked.erase(parked.begin() + best);
    return stage;
}

namespace {

// One attempt's stage: a parked one made fit for the request, or a new build.
struct AttemptStage {
    PersonaStageHandle stage;
    bool fromPark = false;
    bool stopped = false;  // the worker is stopping: no retry, nothing evicted
};

// Tries an exact parked match, then one with the same session, then a build. A parked stage that
// refuses any step is retired and the build follows within the same attempt. The stage comes back
// null if something threw.
AttemptStage takeOrBuild(AudioEngine& engine, int ch, const PersonaConfig& config) {
    AttemptStage a;
    PersonaState& p = engine.persona;
    a.stage = engine.takeParkedExact(config);
    bool retarget = false;
    if (!a.stage) {
        a.stage = engine.takeParkedSameSession(config);
        retarget = a.stage != nullptr;
    }
    try {
        if (a.stage) {
            // The reset comes before any new setting, to clear what the stage's former use left
            // behind. Here and below, a retired stage leaves a.stage empty, and that is what leads
            // on to the build.
            if (!a.stage->requestResetAndWait()) {
                engine.retireStageDetached(std::move(a.stage));
            } else if (retarget) {
                a.stage->setSpeakerId(config.speakerId);
                // A false return counts as a refusal only when the voice names a retrieval file.
                if (!a.stage->setRetrievalIndex(config.retrievalBin, config.centroidsBin, config.assignBin) &&
                    !config.retrievalBin.empty())
                    engine.retireStageDetached(std::move(a.stage));
            }
            if (a.stage) {
                // Needed for exact matches too, since their key ignores both values.
                if (a.stage->setIndexRate(config.indexRate) && a.stage->setPitchShift(config.f0UpKey))
                    a.fromPark = true;
                else
                    engine.retireStageDetached(std::move(a.stage));
            }
        }
        if (!a.stage) {
            std::shared_ptr<RvcSharedPool> pool;
            {
                // The lock covers only the copy. The shared pointer then keeps the pool alive
                // through a long build, even if the engine replaces its own.
                std::lock_guard<std::mutex> lock(p.poolPointerMutex);
                pool = p.pool;
            }
            a.stage = p.stageFactory ? p.stageFactory(config, 48000, true, std::move(pool))
                                     : PersonaStage::create(config, 48000, true, nullptr, 0, std::move(pool), p.faultSwitches);
        }
    } catch (const std::exception& e) {
        // Tells a stop from a real failure: on a stop, applyByPool neither retries nor marks the
        // channel failed.
        a.stopped = modelReadsStopped();
        if (a.stopped)
            printOutLine(buildStoppedLine(ch));
        else
            printErrLine("[AudioEngine] Persona ch" + chText(ch) + " build failed: " + e.what());
        // A setter may have thrown on a parked stage, so a half-set one is let go here.
        a.stage.reset();
    }
    return a;
}

}  // namespace

// Runs through the choices from cheapest to dearest: switch off, drop an outdated request, update
// the voice id alone, retarget the live stage, and last go through the pool.
void AudioEngine::personaApplyTarget(int ch, uint64_t generation, bool enabled, const PersonaConfig& config) {
    const size_t c = size_t(ch);
    const uint32_t bit = 1u << uint32_t(ch);
    if (!enabled) {
        // A disable parks the stage under the config it was running, not the one that came with
        // the request.
        const PersonaConfig applied = persona.appliedConfig[c];
        parkStage(applied, detachLiveStage(ch));
        persona.personaPendingMask.fetch_and(~bit);
        printOutLine("[AudioEngine] Persona DISABLED on ch" + chText(ch));
        return;
    }
    (void)residentSwitch();
    if (requestSuperseded(ch, generation)) return;

    PersonaStage* live = persona.liveStage[c].load(std::memory_order_acquire);
    PersonaConfig& applied = persona.appliedConfig[c];
    // Chain contents are not compared, so a chain on either side rules this shortcut out. So does
    // an earlier failure on the channel, which makes a repeated request do real work.
    if (live && !live->hasFailed() && !(persona.personaFailedMask.load() & bit) &&
        sameConversionSession(applied, config) && sameRetrievalAndControls(applied, config) && !applied.hasChain &&
        !config.hasChain) {
        applied.voiceId = config.voiceId;
        publishLiveVoice(ch, config);
        return;
    }
    // True means the request is dealt with; false falls through to the pool path.
    if (residentSwitch() && live && !live->hasFailed() && sameConversionSession(applied, config) &&
        residentRetarget(ch, generation, config))
        return;
    applyByPool(ch, generation, config);
}

// Reuses the channel's own stage for another voice of the same session. Returns true when nothing
// is left to do, even if the stage was retired on the way, and false when the caller must rebuild.
bool AudioEngine::residentRetarget(int ch, uint64_t generation, const PersonaConfig& config) {
    const size_t c = size_t(ch);
    PersonaStage* live = persona.liveStage[c].load(std::memory_order_acquire);
    std::unique_ptr<PersonaChain> prepared;
    try {
        // The chain is built while the voice is still live, so a throw or a refusal up to here
        // costs the channel nothing.
        prepared = live->buildPostChain(config.hasChain ? &config.chain : nullptr);
    } catch (const std::exception& e) {
        printErrLine("[AudioEngine] resident chain prepare threw on ch" + chText(ch) + ": " + e.what() +
                " \u2014 falling to pool path");
        return false;
    }
    if (!prepared) return false;
    waitForPause(live);
    // The pending bit goes up before the detach, so the channel is never without its stage and
    // unmarked at once.
    persona.personaPendingMask.fetch_or(1u << uint32_t(ch));
    PersonaStageHandle stage = detachLiveStage(ch);
    if (!stage) return false;
    if (!stage->requestResetAndWait()) {
        printErrLine("[AudioEngine] resident retarget declined on ch" + chText(ch) + " (flush not acked) \u2014 rebuilding");
        retireStageDetached(std::move(stage));
        persona.personaRetargetFallbacks.fetch_add(1);
        return false;
    }
    PersonaConfig target = config;
    uint64_t targetGeneration = generation;
    try {
        // A newer request can arrive while the stage is being set, so each round applies one
        // config and then compares generations. If 7 was applied and the slot now holds 8, the
        // next round applies 8. The fourth round settles for what it has, which bounds the loop.
        for (int i = 0; i < 4; ++i) {
            stage->setSpeakerId(target.speakerId);
            if (!stage->setRetrievalIndex(target.retrievalBin, target.centroidsBin, target.assignBin) &&
                !target.retrievalBin.empty())
                throw std::runtime_error("retrieval load refused: " + echoed(target.retrievalBin));
            if (!stage->setIndexRate(target.indexRate) || !stage->setPitchShift(target.f0UpKey))
                throw std::runtime_error("the stage refused this voice's Character or pitch shift");
            stage->installPostChain(std::move(prepared));
            bool freshEnabled = false;
            PersonaConfig fresh;
            {
                // Generation, enabled flag and config are read under one lock so that they belong
                // to the same request.
                std::lock_guard<std::mutex> lock(persona.voiceMutex);
                if (persona.slots[c].generation == targetGeneration || i == 3) break;
                freshEnabled = persona.slots[c].enabled;
                fresh = persona.slots[c].config;
                targetGeneration = persona.slots[c].generation;
            }
            // This stage cannot serve the newer request. Returning true keeps the caller from
            // building the outdated config it still holds.
            if (!freshEnabled || !sameConversionSession(target, fresh)) {
                retireStageDetached(std::move(stage));
                persona.personaRetargetFallbacks.fetch_add(1);
                return true;
            }
            target = fresh;
            // The previous chain was moved into the stage, so each further round needs its own.
            prepared = stage->buildPostChain(fresh.hasChain ? &fresh.chain : nullptr);
            if (!prepared) throw std::runtime_error("chain refused mid-converge");
        }
    } catch (const std::exception& e) {
        if (modelReadsStopped()) {
            // Handled: a rebuild now would only be stopped in turn.
            printOutLine(buildStoppedLine(ch));
            retireStageDetached(std::move(stage));
            return true;
        }
        printErrLine("[AudioEngine] resident retarget threw on ch" + chText(ch) + ": " + e.what() +
                     " \u2014 rebuilding");
        retireStageDetached(std::move(stage));
        persona.personaRetargetFallbacks.fetch_add(1);
        return false;
    }
    // From here on target counts, not config: the loop may have moved on to a later request.
    publishLiveVoice(ch, target);
    PersonaStageHandle replaced = swapInStage(ch, std::move(stage));
    if (replaced) retireStageDetached(std::move(replaced));
    // Later requests are compared with this, and parkStage uses it as the key, so it must describe
    // the stage just swapped in.
    persona.appliedConfig[c] = target;
    persona.personaRetargets.fetch_add(1);
    printOutLine("[AudioEngine] Persona RETARGETED on ch" + chText(ch) + " (resident, sid " +
            std::to_string(target.speakerId) + ")");
    return true;
}

// Gets a stage from takeOrBuild in at most two attempts and swaps it in while the old voice, if
// still live, keeps running. It ends with the swap, with a newer request or a worker stop, neither
// of which marks a failure, or with the channel's failed bit set.
void AudioEngine::applyByPool(int ch, uint64_t generation, const PersonaConfig& config) {
    const size_t c = size_t(ch);
    const uint32_t bit = 1u << uint32_t(ch);
    std::string reason;
    if (!validatePersonaConfig(config, reason)) {
        persona.personaFailedMask.fetch_or(bit);
        printErrLine("[AudioEngine] Persona ch" + chText(ch) + " refused (" + reason +
                ") -- surfacing the channel's failure, the pool untouched, no retry");
        return;
    }
    // Comes before takeOrBuild, which copies the pool pointer.
    startPersonaPool();
    for (int attempt = 0; attempt < 2; ++attempt) {
        AttemptStage a = takeOrBuild(*this, ch, config);
        if (a.stage && a.stage->isReady()) {
            // The generation is checked on both sides of the publish, so a request that is already
            // outdated publishes nothing and one outdated meanwhile goes no further.
            if (requestSuperseded(ch, generation) || publishPersonaVoice(ch, generation, config, *a.stage) ||
                requestSuperseded(ch, generation)) {
                retireStageDetached(std::move(a.stage));
                return;
            }
            waitForPause(persona.liveStage[c].load(std::memory_order_acquire));
            // The wait can last 1.5 s, long enough for a newer request to arrive.
            if (requestSuperseded(ch, generation)) {
                retireStageDetached(std::move(a.stage));
                return;
            }
            // Copied before appliedConfig is overwritten, as the old stage is parked under it.
            const PersonaConfig previous = persona.appliedConfig[c];
            publishLiveVoice(ch, config);
            PersonaStageHandle old = swapInStage(ch, std::move(a.stage));
            persona.appliedConfig[c] = config;
            // Parking rather than retiring lets a switch back to the old voice find it through
            // takeParkedExact.
            if (old) parkStage(previous, std::move(old));
            printOutLine("[AudioEngine] Persona ENABLED on ch" + chText(ch) +
                    (a.fromPark ? " (parked publish)" : " (built behind, swapped)") + " [pool " +
                    std::to_string(persona.parkedStages.size()) + "]");
            return;
        }
        if (a.stage) retireStageDetached(std::move(a.stage));
        // The failed bit stays as it was, since a stop says nothing about the voice.
        if (a.stopped) return;
        // Neither a healed pool nor freed memory gives the catalog a voice it
        // lacks: what a retry would cost is a parked voice, or every live one.
        if (namesNoBuiltInVoice(config)) {
            printErrLine("[AudioEngine] Persona ch" + chText(ch) + " build failed: dspVoiceId \"" +
                         echoed(config.dspVoiceId) + "\" matched no built-in voice");
            break;
        }
        bool holdsPool = false;
        {
            std::lock_guard<std::mutex> lock(persona.poolPointerMutex);
            holdsPool = persona.pool != nullptr;
        }
        // A healed pool earns a retry without evicting anything. On the second attempt the
        // continue ends the loop, and the failure is raised below.
        if (holdsPool && !poolCanaryPasses()) {
            printErrLine("[AudioEngine] persona pool failed canary \u2014 healing");
            healPersonaPool();
            continue;
        }
        // Evicting pays only if another attempt follows and something is parked.
        if (attempt == 1 || persona.parkedStages.empty()) break;
        size_t oldest = 0;
        for (size_t i = 1; i < persona.parkedStages.size(); ++i)
            if (persona.parkedStages[i].stamp < persona.parkedStages[oldest].stamp) oldest = i;
        printErrLine("[AudioEngine] persona build failed \u2014 evicting a pooled stage (VRAM) and retrying");
        retireStageDetached(std::move(persona.parkedStages[oldest].stage));
        persona.parkedStages.erase(persona.parkedStages.begin() + long(oldest));
    }
    // Reached by every break and when the attempts run out. A live stage is left in place, and the
    // bit shuts the same-voice shortcut in personaApplyTarget while it is set.
    persona.personaFailedMask.fetch_or(bit);
    printErrLine("[AudioEngine] Persona ch" + chText(ch) + " \u2014 recovery exhausted, surfacing failure");
}
