/*
 * Builds the console's mixer line in two steps: snapshotMixerState copies the live state into a
 * MixerStateRecord, and formatMixerStateLine turns that record into text. The formatter sees
 * nothing but the record, so it needs no lock and no engine. Volumes, flags and routes come from
 * one copy of the mixer shadow, mono and align flags from separate mixer calls, and voice labels
 * from the persona shadow under its mutex. Levels go through decibelText, so they share one
 * rounding.
 */
#include "engine/server/mixer_state_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/server/engine_server.h"
#include "engine/voices/voice_catalog.h"

namespace {
template <typename T>
std::string formatOne(const char* format, T value) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n <= 0) return {};
    // snprintf returns the length the full text would have had, not what fitted, so the count is
    // capped at the 511 characters the buffer can hold.
    return std::string(buffer, size_t(std::min(n, 511)));
}

// Keeps the loops inside the record's arrays whatever count it carries: -1 becomes 0 and 20
// becomes 16.
int slotsIn(int32_t count) { return std::clamp(count, 0, MixerStateRecord::kSlots); }
}  // namespace

std::string formatDouble(const char* format, double value) { return formatOne(format, value); }
std::string formatInt64(const char* format, int64_t value) { return formatOne(format, static_cast<long long>(value)); }

std::string decibelText(double linear) {
    // The comparison is negated so that NaN, which fails every ordering test, also ends here and
    // never reaches the logarithm.
    if (!(linear > 0.0) || !std::isfinite(linear)) return "-inf";
    // Doubling before rounding and halving after gives half-decibel steps: 0.5 is -6.02 dB,
    // doubled -12.04, rounded -12, printed as -6.0.
    double halfSteps = std::round(2.0 * 20.0 * std::log10(linear)) / 2.0;
    if (halfSteps == 0.0) halfSteps = 0.0;  // drops the sign of minus zero
    return formatDouble("%.1f", halfSteps);
}

std::string personaVoiceLabel(const PersonaShadow& entry, const VoiceCatalog& catalog) {
    // AI conversion is named by speaker row; the voice id matters in DSP mode alone.
    if (!entry.dspMode) return "ai:speaker" + std::to_string(entry.speakerId);
    if (findVoice(catalog, entry.dspVoiceId)) return entry.dspVoiceId;
    return "custom";
}

// Channel 0 routed to strip 0 at unity and to strip 3 at gain 0.5 starts the line as "mixer state:
// ch0->[0,3@-6.0] vol=".
std::string formatMixerStateLine(const MixerStateRecord& r) {
    const int channels = slotsIn(r.channelCount);
    const int strips = slotsIn(r.stripCount);
    std::string line = "mixer state:";
    for (int c = 0; c < channels; ++c) {
        line += c == 0 ? " ch" : " | ch";
        line += std::to_string(c) + "->[";
        bool first = true;
        for (int s = 0; s < strips; ++s) {
            if (!r.routeEnabled[c][s]) continue;
            if (!first) line += ',';
            first = false;
            line += std::to_string(s);
            // Unity is left out to keep the line short, so a strip number without "@" means a gain
            // of exactly 1.
            if (r.routeGain[c][s] != 1.0f) line += "@" + decibelText(r.routeGain[c][s]);
        }
        line += "] vol=" + decibelText(r.channelVolume[c]);
        line += r.channelMuted[c] ? " mute=1" : " mute=0";
        line += r.channelSoloed[c] ? " solo=1" : " solo=0";
        line += r.channelMono[c] ? " mono=1" : " mono=0";
        if (r.channelOffsetMs[c] != 0) line += " offset_ms=" + std::to_string(r.channelOffsetMs[c]);
        line += " persona=";
        // A persona that is on but has an empty label still shows as "on", so it can't be mistaken
        // for one that is off.
        line += !r.personaOn[c] ? std::string("off") : r.voiceLabel[c].empty() ? std::string("on") : r.voiceLabel[c];
    }
    line += " | out";
    for (int s = 0; s < strips; ++s) {
        line += " strip" + std::to_string(s) + "=" + decibelText(r.outputVolume[s]);
        if (r.outputMuted[s]) line += "/muted";
    }
    line += " | align master=";
    line += r.channelAlign ? '1' : '0';
    line += " buses=";
    for (int b = 0; b < slotsIn(r.busCount); ++b) line += r.busAlign[b] ? '1' : '0';
    return line;
}

std::string snapshotMixerState(EngineServer& server) {
    // About 2 KB of arrays: kept off the level thread's stack.
    auto record = std::make_unique<MixerStateRecord>();
    MixerStateRecord& r = *record;
    r.channelCount = 7;
    // The loops below repeat these counts as literals, so both must change together and stay
    // within kSlots.
    r.stripCount = 12;
    r.busCount = 6;
    MixerControl& mixer = *server.control;
    const MixerShadow shadow = mixer.copyMixerShadow();
    for (uint32_t c = 0; c < 7; ++c) {
        r.channelVolume[c] = shadow.channels[c].volume;
        r.channelMuted[c] = shadow.channels[c].muted != 0;
        r.channelSoloed[c] = shadow.channels[c].soloed != 0;
        r.channelOffsetMs[c] = int32_t(shadow.channels[c].offsetMs);
        r.channelMono[c] = mixer.inputMono(c);
        for (uint32_t s = 0; s < 12; ++s) {
            r.routeEnabled[c][s] = shadow.routes.at(c, s).enabled != 0;
            r.routeGain[c][s] = shadow.routes.at(c, s).gain;
        }
    }
    for (uint32_t s = 0; s < 12; ++s) {
        r.outputVolume[s] = shadow.outputs[s].volume;
        r.outputMuted[s] = shadow.outputs[s].muted != 0;
    }
    {
        const VoiceCatalog& catalog = voiceCatalog();
        // The lock is needed while the label is built, because personaVoiceLabel reads strings
        // that a persona request may replace. The enclosing block releases it before the mixer is
        // called again.
        std::lock_guard<std::mutex> lock(server.personaShadowMutex);
        for (uint32_t c = 0; c < 7; ++c) {
            r.personaOn[c] = server.personaShadow[c].enabled;
            if (r.personaOn[c]) r.voiceLabel[c] = personaVoiceLabel(server.personaShadow[c], catalog);
        }
    }
    r.channelAlign = mixer.channelAlign();
    for (uint32_t b = 0; b < 6; ++b) r.busAlign[b] = mixer.busAlign(b);
    return formatMixerStateLine(r);
}
