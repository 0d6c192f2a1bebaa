// The real-time gate of AI voices on the voice build worker: a voice goes
// live only on a REAL TIME verdict, recorded or measured now with nothing else
// converting; while idle, parked voices are measured ahead of their first press.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/base/console_line.h"
#include "engine/core/audio_engine.h"
#include "engine/persona/rvc_validators.h"

namespace {

// Default stream formatting: up to six significant digits.
std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// Tenths of a millisecond in 32 bits: 0 for no value, saturating at the top.
uint64_t packTenths(double ms) {
    if (!(ms > 0.0)) return 0;
    const double tenths = ms * 10.0 + 0.5;
    if (tenths >= 4294967295.0) return 0xFFFFFFFFull;
    return uint64_t(std::floor(tenths));
}

std::string channelList(uint32_t mask) {
    std::string list;
    for (uint32_t c = 0; c < 32; ++c) {
        if (!(mask & (1u << c))) continue;
        if (!list.empty()) list += ',';
        list += "ch" + std::to_string(c);
    }
    return list;
}

}  // namespace

bool AudioEngine::publishPersonaVoice(int ch, uint64_t generation, const PersonaConfig& config, PersonaStage& stage) {
    if (ch > 6 || config.dspMode || !stage.isAiStage()) return false;
    RealTimeVerdict recorded;
    const bool found = lookupRealTimeVerdict(config.blockMs, recorded);
    if (found && isRealTime(recorded)) return false;
    const uint32_t busy = personaAiMask();
    if (busy == 0) {
        // A stop does not wait for the measurement: a slow machine's two
        // checks take seconds, and the stage is then never published.
        RealTimeCheckOptions press;
        press.shouldAbandon = [this] { return persona.engineStopping.load(); };
        press.abandonedBecause = "the engine is stopping";
        RealTimeVerdict first;
        stage.checkRealTime(first, 8, press);
        if (first.abandoned) return true;
        if (!first.measured || isRealTime(first)) return false;
        RealTimeVerdict second;
        stage.checkRealTime(second, 8, press);
        if (second.abandoned) return true;
        if (second.measured) {
            if (isRealTime(second)) {
                printOutLine("[AudioEngine] Persona ch" + std::to_string(ch) +
                        " missed its deadline once and made it on the re-measurement (" + num(first.medianMs) +
                        " ms then " + num(second.medianMs) + " ms against " + num(second.deadlineMs) +
                        " ms); the voice is published");
                return false;
            }
            first = second;
        }
        return logPersonaDeadlineMiss(ch, generation, first, ", twice", "measured", "none",
                                      "measured on this press with nothing else converting");
    }
    const std::string list = channelList(busy);
    if (found)
        return logPersonaDeadlineMiss(ch, generation, recorded, "", "recorded", list,
                                      "not re-measured, because a probe beside a live conversion channel takes that "
                                      "channel's audio and reads its own median high; this is the uncontended record "
                                      "for this deadline");
    printOutLine("[AudioEngine] Persona ch" + std::to_string(ch) + " published WITHOUT a real-time verdict: this deadline (" +
            num(blockDeadlineMs(config.blockMs)) + " ms) has never been measured and a conversion voice is published on " +
            list +
            ", so measuring now would take audio from a playing voice and refuse this machine for that channel's load "
            "[verdict=none contention=" +
            list +
            "]; the underrun and catch-up counters are what will say if it was wrong, and the next press with nothing "
            "else converting is measured");
    return false;
}

bool AudioEngine::logPersonaDeadlineMiss(int ch, uint64_t generation, const RealTimeVerdict& v,
                                         const std::string& titleTail, const std::string& verdictWord,
                                         const std::string& contention, const std::string& because) {
    const size_t c = size_t(ch);
    const uint32_t bit = 1u << uint32_t(ch);
    std::unique_lock<std::mutex> lock(persona.voiceMutex);
    if (persona.slots[c].generation != generation) {
        printOutLine("[AudioEngine] Persona ch" + std::to_string(ch) + " missed its deadline (median " + num(v.medianMs) +
                " ms against " + num(v.deadlineMs) +
                " ms) on a request that was superseded while this answer was being reached; the answer belongs to "
                "that press and is discarded, and the newer request is answered on its own stage [verdict=" +
                verdictWord + "]");
        return true;
    }
    persona.personaTooSlowTiming[c].store((packTenths(v.medianMs) << 32) | packTenths(v.deadlineMs));
    persona.personaPendingMask.fetch_and(~bit);
    persona.personaTooSlowMask.fetch_or(bit);
    lock.unlock();
    const double ratio = v.deadlineMs > 0.0 ? v.medianMs / v.deadlineMs : 0.0;
    printErrLine("[AudioEngine] Persona ch" + std::to_string(ch) + " NOT REAL TIME on this machine" + titleTail +
            ": median " + num(v.medianMs) + " ms, worst " + num(v.worstMs) + " ms, 2nd worst " + num(v.secondWorstMs) +
            " ms over " + std::to_string(v.blocks) + " blocks against a " + num(v.deadlineMs) + " ms block (" +
            num(ratio) + "x) -- refused by " + realTimeRefusal(v) + " [verdict=" + verdictWord +
            " contention=" + contention + "] " + because + "; the voice is not published");
    return true;
}

void AudioEngine::idleRealTimeCheck() {
    if (persona.prewarmState.load() != 2 || personaAiMask() != 0) return;
    auto& checked = persona.idleCheckedDeadlines;
    PersonaStage* stage = nullptr;
    double deadline = 0.0;
    for (ParkedStage& parked : persona.parkedStages) {
        if (!parked.stage || !parked.stage->isAiStage()) continue;
        const double d = blockDeadlineMs(parked.config.blockMs);
        RealTimeVerdict known;
        if (!(d > 0.0) || std::find(checked.begin(), checked.end(), d) != checked.end() ||
            lookupRealTimeVerdict(parked.config.blockMs, known))
            continue;
        stage = parked.stage.get();
        deadline = d;
        break;
    }
    if (!stage || personaGenerationsChangedLocked()) return;
    try {
        if (!stage->requestResetAndWait()) {
            checked.push_back(deadline);
            printOutLine("[AudioEngine] Persona idle real-time check skipped: the parked " + num(deadline) +
                    " ms voice did not acknowledge its flush, so the press at this deadline measures");
            return;
        }
        RealTimeVerdict v;
        RealTimeCheckOptions options;
        options.keepOnlyPass = true;
        options.shouldAbandon = [this] { return personaGenerationsChangedLocked(); };
        stage->checkRealTime(v, 8, options);
        if (v.abandoned) return;
        checked.push_back(deadline);
        const char* outcome = !v.measured ? "nothing to time (no conversion session)"
                              : isRealTime(v)
                                  ? "REAL TIME, kept, so the first press at this deadline publishes without measuring"
                                  : "missed, NOT kept, so the first press at this deadline measures as it always has";
        printOutLine("[AudioEngine] Persona idle real-time check on the parked voice at " + num(deadline) + " ms: " + outcome);
    } catch (const std::exception& e) {
        idleCheckFailed(deadline, e.what(), stage);
    } catch (...) {
        idleCheckFailed(deadline, "a value that is not a std::exception", stage);
    }
}

void AudioEngine::idleCheckFailed(double deadlineMs, const std::string& text, PersonaStage* stage) {
    printErrLine("[AudioEngine] Persona idle real-time check threw on the parked " + num(deadlineMs) +
                 " ms voice: " + text + "; the stage is retired and the next press builds fresh");
    persona.idleCheckedDeadlines.push_back(deadlineMs);
    auto& parked = persona.parkedStages;
    for (size_t i = 0; i < parked.size(); ++i) {
        if (parked[i].stage.get() != stage) continue;
        retireStageDetached(std::move(parked[i].stage));
        parked.erase(parked.begin() + long(i));
        return;
    }
}
