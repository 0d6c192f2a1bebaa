/*
 * Writes the opening part of the levels message straight into the caller's string, one member at a
 * time, and leaves the JSON object open for the caller to extend and close. appendLevelsPrefix
 * converts the readings already taken for the tick, then adds counters, masks and status texts
 * that it fetches from the engine as it goes. The driver failure totals also feed two warning
 * records shared with warnDriverFailures, so a failure is printed at the same pace whether or not
 * a message is built. Those records are plain globals without a lock, which is why both entry
 * points must stay on one thread.
 */
#include "engine/server/levels_message.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "engine/core/audio_engine.h"
#include "engine/base/console_line.h"
#include "engine/server/json_text_writers.h"

namespace {
// Each value is only reported and guards no other data, so relaxed loads are enough. Values loaded
// one after another may therefore come from slightly different moments.
constexpr std::memory_order kLevelsRead = std::memory_order_relaxed;

// A warning printed at the first failure and again after 500 more.
struct DriverWarning {
    bool warned = false;
    uint64_t lastWarnedCount = 0;

    // A zero count is never due. If the first failures are seen at count 3, the line is printed at
    // once and next at 503 or later; a jump to 1200 prints one line and moves the next to 1700.
    // Without the flag, the first 499 failures would pass in silence.
    bool due(uint64_t count) const noexcept { return count != 0 && (!warned || count >= lastWarnedCount + 500); }
    void mark(uint64_t count) noexcept {
        warned = true;
        lastWarnedCount = count;
    }
};
// Reads and writes have a record each, so that many failures of one kind cannot hold back the
// first line about the other.
DriverWarning readWarning, writeWarning;  // process-wide, level thread only

// Begins with a comma, so it can only follow a member already written in the same object. The name
// goes in unescaped and must need no JSON escaping.
void key(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

// One printf conversion into a scratch buffer of `size` bytes; a NaN or an
// infinity is written as 0 so that one bad float cannot break the message.
template <size_t size>
void appendNumber(std::string& out, const char* format, double value) {
    if (!std::isfinite(value)) value = 0.0;
    char buffer[size];
    const int n = std::snprintf(buffer, size, format, value);
    // snprintf returns the length it wanted to write, which can exceed the buffer. The minimum
    // keeps the copy inside it: a 20-character result with a 16-byte buffer appends 15 characters.
    if (n > 0) out.append(buffer, std::min<size_t>(size_t(n), size - 1));
}

void appendUnsigned(std::string& out, const char* name, uint64_t value) {
    key(out, name);
    out += std::to_string(value);
}

void appendSigned(std::string& out, const char* name, int64_t value) {
    key(out, name);
    out += std::to_string(value);
}

template <size_t n>
void appendLevels(std::string& out, const char* name, const std::array<float, n>& values) {
    key(out, name);
    appendJsonFloats(out, values.data(), int32_t(n));
}

// Adds one counter over the bus sources, so the result tells how much happened but not on which
// channel.
uint64_t sourceTotal(const StreamHandOver& streams, SourceCounter counter) {
    uint64_t sum = 0;
    for (const BusSourceCounters& source : streams.busSources) sum += source.counts.read(counter);
    return sum;
}

// The member name comes from the counter's own table entry, which keeps the name and the value it
// labels from drifting apart.
void appendSourceTotal(std::string& out, const StreamHandOver& streams, SourceCounter counter) {
    appendUnsigned(out, kSourceCounterSpecs[counter].levelsMember, sourceTotal(streams, counter));
}

// The drift gap of each channel's bus-source lane (0 on any other input).
void appendDriftGaps(std::string& out, const StreamHandOver& streams) {
    key(out, "drift_gap_frames");
    out += '[';
    // Every lane gets an entry, zeros included, because the position in the array is all that
    // identifies the channel.
    for (size_t c = 0; c < streams.busSources.size(); ++c) {
        if (c) out += ',';
        appendNumber<16>(out, "%.0f", double(streams.busSources[c].driftGapFrames.load(kLevelsRead)));
    }
    out += ']';
}

void appendDrift(std::string& out, const char* name, const std::array<std::atomic<float>, 7>& values) {
    key(out, name);
    out += '[';
    for (size_t c = 0; c < values.size(); ++c) {
        if (c) out += ',';
        appendNumber<16>(out, "%.0f", double(values[c].load(kLevelsRead)));
    }
    out += ']';
}

void appendRouteTotal(std::string& out, const RouteArray<RouteCounterValues>& routes, RouteCounter counter) {
    appendUnsigned(out, kRouteCounterSpecs[counter].levelsMember, routeCounterTotal(routes, counter));
}

// Lists only the routes with something to tell, so each entry carries its own channel and strip
// numbers. With no gaps and no snaps the member is an empty array.
void appendRouteGaps(std::string& out, const RouteArray<RouteCounterValues>& routes) {
    key(out, "gap_frames");
    out += '[';
    bool first = true;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        for (uint32_t s = 0; s < AudioEngine::kOutputs; ++s) {
            const uint32_t g = uint32_t(routes.at(c, s)[kRouteGapFrames]);
            const uint32_t n = uint32_t(routes.at(c, s)[kRouteSnaps]);
            if (g == 0 && n == 0) continue;
            // The comma depends on what was written and not on the indexes, since the first routes
            // may have been skipped.
            if (!first) out += ',';
            first = false;
            out += "{\"ch\":" + std::to_string(c) + ",\"strip\":" + std::to_string(s) + ",\"gap\":" +
                   std::to_string(g) + ",\"snaps\":" + std::to_string(n) + '}';
        }
    }
    out += ']';
}

// The count is the running total, not the increase since the last line. It is marked only when a
// line is printed; marking it on each call would push the next threshold away for as long as
// failures go on.
void warnDriverCount(uint64_t count, DriverWarning& warning, const char* what) {
    if (!warning.due(count)) return;
    printErrLine("[EngineServer] WARN: driver rejected " + std::to_string(count) + what);
    warning.mark(count);
}

// Both texts start with a space because they are joined directly to the count.
constexpr const char* kReadFailsWhat = " source reads this session - a Vocari source strip may be silent";
constexpr const char* kWriteFailsWhat = " bus writes this session \u2014 audio may not be reaching the driver";

// The total goes into each message, while the printed line waits until the warning is due.
void appendDriverCount(std::string& out, const char* name, uint64_t count, DriverWarning& warning,
                       const char* what) {
    appendUnsigned(out, name, count);
    warnDriverCount(count, warning, what);
}

void appendTooSlowTimings(std::string& out, const PersonaState& persona) {
    const uint32_t mask = persona.personaTooSlowMask.load(kLevelsRead);
    key(out, "persona_too_slow_ms");
    out += '[';
    bool first = true;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        // One atomic word holds both times in tenths of a millisecond, the block time in the upper
        // 32 bits and the deadline in the lower, so the pair always belongs together. An upper
        // half of 125 and a lower half of 100 are written as 12.5 and 10.0.
        const uint64_t w = persona.personaTooSlowTiming[c].load(kLevelsRead);
        // The mask and the timing are separate loads, so a bit can be seen before its timing. Such
        // a channel is left out, not shown with zero times.
        if (!(mask & (1u << c)) || w == 0) continue;
        if (!first) out += ',';
        first = false;
        char buffer[96];
        // With both halves at their 32-bit maximum an entry is 57 characters long, so it fits the
        // buffer uncut.
        std::snprintf(buffer, sizeof buffer, "{\"ch\":%d,\"block_ms\":%.1f,\"deadline_ms\":%.1f}", int(c),
                      double(w >> 32) / 10.0, double(w & 0xFFFFFFFFu) / 10.0);
        out += buffer;
    }
    out += ']';
}

// The voice each live channel speaks with, as the voice build worker published it.
void appendLiveVoices(std::string& out, AudioEngine& engine, uint32_t liveMask) {
    key(out, "persona_live_voice");
    out += '[';
    bool first = true;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        if (!(liveMask & (1u << c))) continue;
        char id[64];
        double blockMs = 0.0;
        uint32_t pitchBackend = 0;
        // A live channel whose voice cannot be fetched, or has an empty id, is skipped, so this
        // list can be shorter than persona_live.
        if (!engine.personaLiveVoice(int(c), id, sizeof id, blockMs, pitchBackend) || id[0] == '\0') continue;
        if (!first) out += ',';
        first = false;
        out += "{\"ch\":" + std::to_string(c) + ",\"voice_id\":";
        appendJsonString(out, id);
        out += ",\"block_ms\":";
        appendNumber<64>(out, "%.1f", blockMs);
        out += ",\"pitch_backend\":" + std::to_string(pitchBackend) + '}';
    }
    out += ']';
}

// A number without a case of its own reads as idle, so a new state needs a line here to become
// visible to clients.
const char* prewarmWord(int32_t state) noexcept {
    switch (state) {
        case 1: return "warming";
        case 2: return "ready";
        case 3: return "failed";
        default: return "idle";
    }
}

// Turns set bits into their indexes: mask 37 (binary 100101) with count 7 gives [0,2,5]. Bits at
// or above count are ignored.
void appendMaskList(std::string& out, const char* name, uint32_t mask, uint32_t count) {
    key(out, name);
    out += '[';
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!first) out += ',';
        first = false;
        out += std::to_string(i);
    }
    out += ']';
}

void appendScalar(std::string& out, const char* name, float value) {
    key(out, name);
    appendNumber<16>(out, "%.2f", double(value));
}

void appendIds(std::string& out, const char* name, const std::vector<int32_t>& ids) {
    key(out, name);
    out += '[';
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
}

void appendLatencies(std::string& out, const char* name, const std::vector<float>& values) {
    key(out, name);
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        appendNumber<32>(out, "%.2f", double(values[i]));
    }
    out += ']';
}

// The driver the host refused for its buffer sizes, while the refusal stands.
void appendAsioRefusal(std::string& out, const AsioBufferRefusal& refusal) {
    // Without a standing refusal the member is absent altogether, not null or empty.
    if (!refusal.refused) return;
    out += ",\"asio_refused\":{\"driver\":";
    appendJsonString(out, refusal.driver);
    char numbers[160];
    // The casts make the arguments match %ld whatever integer type the refusal stores. The last
    // brace closes the nested object opened above.
    std::snprintf(numbers, sizeof numbers, ",\"min\":%ld,\"preferred\":%ld,\"max\":%ld,\"granularity\":%ld,\"largest\":8192}",
                  long(refusal.minSize), long(refusal.preferredSize), long(refusal.maxSize), long(refusal.granularity));
    out += numbers;
}

}  // namespace

// Anything at or below -150 dB becomes exactly 0, and so does a NaN, because the comparison fails.
// Otherwise 0 dB gives 1.0 and -20 dB gives 0.1; levels above 0 dB give more than 1.
float linearPeak(float peakDb) noexcept { return peakDb > -150.0f ? std::pow(10.0f, peakDb / 20.0f) : 0.0f; }

// The flag is raised from 1 dB below full scale: -0.5 sets it and -1.2 does not. It is a float so
// that it can go through the same array writer as the levels.
float clipFlag(float peakDb) noexcept { return peakDb >= -1.0f ? 1.0f : 0.0f; }

void warnDriverFailures(AudioEngine& engine) {
    warnDriverCount(sourceTotal(engine.handOver.streams, kSourceDataReadFails), readWarning, kReadFailsWhat);
    warnDriverCount(engine.busWriteFailsTotal(), writeWarning, kWriteFailsWhat);
}

void appendLevelsPrefix(std::string& out, AudioEngine& engine, const LevelsTickInputs& tick,
                        AsioDriverStatus& asioStatus) {
    const MeterLevels& m = tick.meters;
    const MixStatus& s = tick.status;
    std::array<float, 7> inputs, clips;
    std::array<float, 12> outputs;
    // The linear peak and the clip flag come from the same reading, so they cannot disagree within
    // a message.
    for (size_t c = 0; c < 7; ++c) {
        inputs[c] = linearPeak(m.inputPeakDb[c]);
        clips[c] = clipFlag(m.inputPeakDb[c]);
    }
    for (size_t o = 0; o < 12; ++o) outputs[o] = linearPeak(m.outputPeakDb[o]);

    // Only spares regrowth while the first members are written; the string still grows when the
    // message is longer.
    out.reserve(s.clockDevice.size() + 464);
    // The one member written without a leading comma, so it has to stay first.
    out += "{\"type\":\"levels\"";
    appendLevels(out, "inputs", inputs);
    appendLevels(out, "outputs", outputs);
    appendLevels(out, "input_clips", clips);
    appendLevels(out, "input_peak_db", m.inputPeakDb);
    appendLevels(out, "input_rms_db", m.inputRmsDb);
    appendLevels(out, "input_pre_db", m.inputPrePeakDb);
    appendLevels(out, "output_peak_db", m.outputPeakDb);
    appendLevels(out, "output_rms_db", m.outputRmsDb);
    key(out, "clock_source");
    appendJsonString(out, s.clockSource);
    key(out, "clock_device");
    appendJsonString(out, s.clockDevice);
    appendSigned(out, "sample_rate", int32_t(s.sampleRate));
    appendSigned(out, "tick_frames", int32_t(s.tickFrames));
    const PersonaState& persona = engine.personaState();
    appendDrift(out, "drift_ppm", engine.driftPpm());
    const StreamHandOver& streams = engine.handOver.streams;
    appendDriftGaps(out, streams);
    // The route totals and the gap list use the tick's single copy, so they describe the same
    // moment even if the mixer counts on meanwhile.
    appendRouteTotal(out, tick.routes, kRouteZeroFills);
    appendRouteTotal(out, tick.routes, kRouteSnaps);
    appendRouteGaps(out, tick.routes);
    appendSourceTotal(out, streams, kSourceReseeds);
    appendDriverCount(out, kSourceCounterSpecs[kSourceDataReadFails].levelsMember,
                      sourceTotal(streams, kSourceDataReadFails), readWarning, kReadFailsWhat);
    appendDriverCount(out, "driver_write_fails", engine.busWriteFailsTotal(), writeWarning, kWriteFailsWhat);
    appendMaskList(out, "persona_failed", persona.personaFailedMask.load(kLevelsRead), 7);
    appendMaskList(out, "persona_too_slow", persona.personaTooSlowMask.load(kLevelsRead), 7);
    appendTooSlowTimings(out, persona);
    appendAsioRefusal(out, engine.asio.host.copyRefusal());
    AsioStatusRecord status;
    engine.copyStatusText(status);
    // Replaces the caller's status before it is written out, so that what the caller keeps is what
    // this message reports.
    asioStatus = AsioDriverStatus{status.text, status.clockJoins, status.latched};
    appendAsioDriverStatus(out, asioStatus);
    const DeviceOpenFailures open = engine.deviceOpenFailures();
    appendJsonIndexList(out, "output_open_failed", open.outputFailed, 12);
    appendJsonIndexList(out, "input_open_failed", open.inputFailed, 7);
    // The exclusive mask is cut down to the devices that failed. With failed 6 (binary 110) and
    // exclusive 3 (binary 011), only index 1 is listed.
    appendJsonIndexList(out, "output_open_exclusive", open.outputExclusive & open.outputFailed, 12);
    appendJsonIndexList(out, "input_open_exclusive", open.inputExclusive & open.inputFailed, 7);
    // Loaded once, so that the word and the test for the reason below cannot see two different
    // states.
    const int32_t prewarm = persona.prewarmState.load(kLevelsRead);
    key(out, "prewarm");
    out += '"';
    out += prewarmWord(prewarm);
    out += '"';
    if (prewarm == 3) {
        key(out, "prewarm_reason");
        appendJsonString(out, engine.copyPersonaStatusText());
    }
    const uint32_t live = persona.personaLiveMask.load(kLevelsRead);
    appendMaskList(out, "persona_live", live, 7);
    appendLiveVoices(out, engine, live);
    appendUnsigned(out, "persona_recoveries", persona.personaRecoveries.load(kLevelsRead));
    appendSigned(out, "persona_catchup_drops", engine.personaCatchupDrops());
    appendSigned(out, "persona_retargets", persona.personaRetargets.load(kLevelsRead));
    appendSigned(out, "persona_retarget_fallbacks", persona.personaRetargetFallbacks.load(kLevelsRead));
    appendScalar(out, "hw_latency_ms", s.hwLatencyMs);
    appendScalar(out, "bus_latency_ms", s.busLatencyMs);
    appendIds(out, "hw_active_strip_ids", s.hwActiveStripIds);
    appendLatencies(out, "hw_active_strip_latencies", s.hwActiveStripLatencies);
    appendIds(out, "bus_active_strip_ids", s.busActiveStripIds);
    appendLatencies(out, "bus_active_strip_latencies", s.busActiveStripLatencies);
    appendScalar(out, "hw_engine_internal_ms", s.hwEngineInternalMs);
    appendScalar(out, "bus_engine_internal_ms", s.busEngineInternalMs);
    appendScalar(out, "hw_dsp_latency_ms", s.hwDspLatencyMs);
    appendScalar(out, "bus_dsp_latency_ms", s.busDspLatencyMs);
    appendScalar(out, "hw_persona_latency_ms", s.hwPersonaLatencyMs);
    appendScalar(out, "bus_persona_latency_ms", s.busPersonaLatencyMs);
    appendScalar(out, "hw_timing_latency_ms", s.hwTimingLatencyMs);
    appendScalar(out, "bus_timing_latency_ms", s.busTimingLatencyMs);
    appendScalar(out, "bus_driver_latency_ms", s.busDriverLatencyMs);
    // The latency above is written as a number either way; this flag tells whether it is a known
    // value.
    key(out, "bus_driver_latency_known");
    out += s.busDriverLatencyKnown ? "true" : "false";
    appendSigned(out, "persona_active_count", int32_t(s.personaActiveCount));
}
