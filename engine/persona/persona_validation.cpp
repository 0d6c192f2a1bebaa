/*
 * Vets a persona request and decides whether a running session can serve another one. The checks
 * stop at the first failure, so the reason names a single setting; DSP mode passes at once without
 * looking at the AI limits.
 */
#include "engine/persona/persona_validation.h"

#include "engine/persona/rvc_validators.h"

bool validatePersonaConfig(const PersonaConfig& c, std::string& reason) {
    if (c.dspMode) return true;
    if (c.pitchBackend < 0 || c.pitchBackend > 2) {
        reason = "pitch backend " + std::to_string(c.pitchBackend) + " is not one a session can build";
        return false;
    }
    if (c.nprobe < 1 || c.nprobe > 64) {
        reason = "nprobe " + std::to_string(c.nprobe) + " is outside 1 to 64";
        return false;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(c.indexRate >= 0.0f && c.indexRate <= 1.0f)) {
        reason = "indexRate is outside 0 to 1 or not finite";
        return false;
    }
    if (c.f0UpKey < -48 || c.f0UpKey > 48) {
        reason = "pitch shift " + std::to_string(c.f0UpKey) + " is outside +/- 48 semitones";
        return false;
    }
    if (blockFramesOf(c.blockMs) < 1 || c.blockMs > 970.0) {
        reason = "blockMs is not a block an AI stage can run";
        return false;
    }
    return true;
}

bool sameConversionSession(const PersonaConfig& a, const PersonaConfig& r) {
    if (r.dspMode || a.dspMode || r.genOnnx.empty()) return false;
    // Equality is exact, so even a tiny change in blockMs rules out sharing. Speaker, pitch shift
    // and index rate are not compared, as the stage has setters for them.
    return a.genOnnx == r.genOnnx && a.contentOnnx == r.contentOnnx && a.pitchBackend == r.pitchBackend &&
           a.vadSensitivity == r.vadSensitivity && a.nprobe == r.nprobe && a.blockMs == r.blockMs &&
           a.startFactor == r.startFactor;
}
