/*
 * Builds two complete JSON messages about output loudness, each returned as a new string. The
 * momentary one is a single read of twelve values. The statistics one takes the limiter counters,
 * copies one reading of the output meters and regroups it from a record per output into an array
 * per member, with the output number as the index.
 */
#include "engine/server/loudness_messages.h"

#include <array>

#include "engine/core/audio_engine.h"
#include "engine/server/json_text_writers.h"

namespace {
void appendMember(std::string& out, const char* key, const float* values, int32_t count) {
    out += ",\"";
    out += key;
    out += "\":";
    appendJsonFloats(out, values, count);
}
}  // namespace

std::string buildOutputMomentary(AudioEngine& engine) {
    std::array<float, 12> lufs{};
    engine.readMomentaryLoudness(lufs.data());
    std::string text;
    text.reserve(184);
    text += "{\"type\":\"output_momentary\",\"lufs\":";
    appendJsonFloats(text, lufs.data(), 12);
    text += '}';
    return text;
}

std::string buildOutputStats(AudioEngine& engine) {
    LimiterLevels limiter;
    engine.takeMeterCounters(limiter);
    OutputLevelsReading reading;
    engine.readOutputMeters(reading);

    std::array<float, 12> shortLufs, rolling, session, noise, correlation, seconds, balance;
    for (size_t i = 0; i < 12; ++i) {
        const OutputLoudnessReading& r = reading.outputs[i];
        const PairedLoudnessReading& p = reading.paired[i];
        shortLufs[i] = r.shortTermLufs;
        rolling[i] = r.rollingLufs;
        session[i] = r.integratedLufs;
        noise[i] = r.noiseFloorDb;
        correlation[i] = r.correlation;
        seconds[i] = float(r.rollingSeconds);
        // Two values outside the normal range stand for cases without a balance: -200 when the
        // pair is not valid and 999 when the other side is silent. Validity is tested first, so an
        // invalid pair gives -200 even if the silent flag is set.
        balance[i] = !p.valid ? -200.0f : (p.otherSilent ? 999.0f : p.balanceLu);
    }
    std::array<float, 84> sources;
    // Flattens the table output by output, though the reading is indexed by channel first. Channel
    // 3 of output 2 lands at 7 * 2 + 3 = 17.
    for (size_t s = 0; s < 12; ++s)
        for (size_t c = 0; c < 7; ++c) sources[7 * s + c] = reading.routeLufs[c][s];

    std::string text;
    text.reserve(256);
    text += "{\"type\":\"output_stats\",\"limiter_gr_db\":";
    appendJsonFloats(text, limiter.gainReductionDb.data(), 12);
    appendMember(text, "limiter_duty_pct", limiter.dutyPct.data(), 12);
    appendMember(text, "short_lufs", shortLufs.data(), 12);
    appendMember(text, "rolling_lufs", rolling.data(), 12);
    appendMember(text, "session_lufs", session.data(), 12);
    appendMember(text, "noise_floor_db", noise.data(), 12);
    appendMember(text, "correlation", correlation.data(), 12);
    appendMember(text, "rolling_secs", seconds.data(), 12);
    appendMember(text, "balance_lu", balance.data(), 12);
    appendMember(text, "source_lufs", sources.data(), 84);
    text += '}';
    return text;
}
