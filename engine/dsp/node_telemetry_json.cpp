/*
 * Turns one telemetry record into a JSON object by walking a constant table chosen by the record's
 * type number. Each table row carries a key, a byte offset and a format, so one generic writer
 * serves all the listed types. The entry point writes the three common members, looks up the table
 * and hands each row to the member writer, which copies the value out of the record and passes it
 * to a number formatter. Everything is appended to the caller's string, and the tables are
 * read-only, so no state is kept between calls.
 */
#include "engine/dsp/node_telemetry_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

enum class Kind : uint8_t { Int, Float };

// The offset has no type attached, so kind must match the field's real type or the bytes are
// misread. A row written by NUM has count 0 and prints as a bare number, while a one-element array
// has count 1 and still prints in brackets.
struct Member {
    const char* key;
    size_t offset;
    Kind kind;
    int count;   // 0 for a single value, else the array length
    int digits;  // decimals of a float
};

// The field name becomes the JSON key through #f, so renaming a field also renames what clients
// receive. INT fits only 32-bit integer fields, because four bytes are always copied.
#define INT(f) Member{#f, offsetof(NodeTelemetry, f), Kind::Int, 0, 0}
// With d at 0 a float that holds a count or flag prints without a point, so 3.0 becomes 3.
#define NUM(f, d) Member{#f, offsetof(NodeTelemetry, f), Kind::Float, 0, d}
// The length comes from the array's own size, so resizing the field needs no edit here; 24 bytes
// of float give a count of 6. The field must be an array of float.
#define ARR(f, d) \
    Member{#f, offsetof(NodeTelemetry, f), Kind::Float, int(sizeof(NodeTelemetry::f) / sizeof(float)), d}

// Row order is output order in this table and those below, so moving a row changes the text
// clients get.
constexpr Member kGate[] = {NUM(gateLevelDbL, 2),     NUM(gateLevelDbR, 2), NUM(gateDetectionDbL, 2),
                            NUM(gateDetectionDbR, 2), INT(gateState),       NUM(gateGainDb, 2)};
constexpr Member kCompressor[] = {NUM(compressorLevelDbL, 2),     NUM(compressorLevelDbR, 2),
                                  NUM(compressorDetectionDb, 2),  NUM(compressorDetectionDbL, 2),
                                  NUM(compressorDetectionDbR, 2), NUM(compressorGainReductionDb, 2),
                                  INT(compressorMonitorMode)};
constexpr Member kEq[] = {NUM(eqInputLevelDbL, 2), NUM(eqInputLevelDbR, 2), NUM(eqOutputLevelDbL, 2),
                          NUM(eqOutputLevelDbR, 2), ARR(eqSpectrumDb, 2)};
constexpr Member kDeEsser[] = {NUM(deEsserInputLevelDbL, 2),   NUM(deEsserInputLevelDbR, 2),
                               NUM(deEsserDetectionDb, 2),     NUM(deEsserGainReductionDb, 2),
                               INT(deEsserMonitorMode),        ARR(deEsserBandSpectrumDb, 2)};
constexpr Member kNoiseSuppression[] = {
    NUM(noiseSuppressionInputLevelDbL, 2),  NUM(noiseSuppressionInputLevelDbR, 2),
    NUM(noiseSuppressionOutputLevelDbL, 2), NUM(noiseSuppressionOutputLevelDbR, 2),
    NUM(noiseSuppressionVad, 4),            NUM(noiseSuppressionRemovedDb, 2),
    NUM(noiseSuppressionMix, 4),            NUM(noiseSuppressionLatencyMs, 3)};
constexpr Member kLimiter[] = {NUM(limiterInputLevelDbL, 2), NUM(limiterInputLevelDbR, 2),
                               NUM(limiterOutputLevelDbL, 2), NUM(limiterOutputLevelDbR, 2),
                               NUM(limiterGainReductionDb, 2)};
constexpr Member kFilter[] = {ARR(eqSpectrumDb, 2)};
constexpr Member kGain[] = {NUM(gainOutputLevelDbL, 2), NUM(gainOutputLevelDbR, 2), NUM(gainAppliedDb, 2),
                            NUM(gainPan, 1)};
constexpr Member kExpander[] = {NUM(expanderInputLevelDbL, 2), NUM(expanderInputLevelDbR, 2),
                                NUM(expanderDetectionDb, 2), NUM(expanderGainReductionDb, 2)};
constexpr Member kSaturator[] = {NUM(saturatorInputLevelDbL, 2),  NUM(saturatorInputLevelDbR, 2),
                                 NUM(saturatorOutputLevelDbL, 2), NUM(saturatorOutputLevelDbR, 2),
                                 NUM(saturatorDriveAmount, 2),    INT(saturatorOversample),
                                 NUM(saturatorLatencyMs, 3),      ARR(saturatorDrySpectrumDb, 2),
                                 ARR(saturatorOutputSpectrumDb, 2), ARR(saturatorToneHarmonics, 4),
                                 NUM(saturatorLiveEnergy, 4)};
constexpr Member kReverb[] = {NUM(reverbDryDb, 2),      NUM(reverbWetDb, 2),      ARR(reverbBandDb, 2),
                              NUM(reverbTailSec, 3),    NUM(reverbStopAgeSec, 3), NUM(reverbStopSeq, 0),
                              INT(reverbTailState)};
constexpr Member kDelay[] = {NUM(delayDryDb, 2), NUM(delayWetDb, 2), NUM(delayFeedbackDb, 2)};
constexpr Member kChorus[] = {ARR(chorusVoiceDelayMs, 2),     ARR(chorusVoicePan, 3),
                              ARR(chorusVoiceDetuneCents, 2), NUM(chorusVoiceCount, 0),
                              NUM(chorusDetuneCents, 2),      NUM(chorusInDb, 2)};
constexpr Member kPitchShifter[] = {ARR(pitchShifterInEnvDb, 1), ARR(pitchShifterOutEnvDb, 1),
                                    ARR(pitchShifterHarmonicDb, 1), NUM(pitchShifterF0Hz, 2),
                                    NUM(pitchShifterOutF0Hz, 2),  NUM(pitchShifterVoiced, 0),
                                    NUM(pitchShifterInDb, 2),     NUM(pitchShifterLatencyMs, 2)};
constexpr Member kRingModulator[] = {ARR(ringModSidebandHz, 1), ARR(ringModSidebandDb, 1),
                                     ARR(ringModHarmonicDb, 1), NUM(ringModVoiceF0Hz, 2),
                                     NUM(ringModVoiced, 0),     NUM(ringModCarrierHz, 2),
                                     NUM(ringModHarmonicity, 3), NUM(ringModRegime, 0),
                                     NUM(ringModInDb, 2)};
constexpr Member kFlanger[] = {NUM(flangerDelayMs, 4),      NUM(flangerDelayMinMs, 4), NUM(flangerDelayMaxMs, 4),
                               NUM(flangerNotchDepthDb, 2), NUM(flangerFeedback, 3),   NUM(flangerInDb, 2)};
constexpr Member kPhaser[] = {ARR(phaserNotchHz, 1),    ARR(phaserNotchMinHz, 1),   ARR(phaserNotchMaxHz, 1),
                              NUM(phaserNotchCount, 0), NUM(phaserNotchDepthDb, 2), NUM(phaserFcHz, 1),
                              NUM(phaserInDb, 2)};
constexpr Member kVocoder[] = {ARR(vocoderBandDb, 2), NUM(vocoderBandCount, 0), NUM(vocoderFrozen, 0)};
constexpr Member kEnvKeyedNoise[] = {NUM(envKeyedNoiseDetectionDb, 2), NUM(envKeyedNoiseKey, 4),
                                     NUM(envKeyedNoisePresence, 4)};
constexpr Member kTransientShaper[] = {NUM(transientShaperOnsetWeight, 4), NUM(transientShaperGainDb, 2),
                                       NUM(transientShaperLevelDb, 2)};
constexpr Member kBreathAir[] = {NUM(breathAirInputDb, 2), NUM(breathAirKeyGain, 4)};
constexpr Member kVibrato[] = {ARR(vibratoTrace, 2), NUM(vibratoTraceHz, 1), NUM(vibratoTraceSeq, 0),
                               NUM(vibratoInDb, 2)};
constexpr Member kDeBreath[] = {NUM(deBreathGainDb, 2),       NUM(deBreathInputDb, 2), NUM(deBreathRefDb, 2),
                                NUM(deBreathNac, 4),          NUM(deBreathNacThreshold, 4),
                                NUM(deBreathZcrHz, 1),        NUM(deBreathZcrCeilHz, 1), INT(deBreathState),
                                NUM(deBreathQualify, 4),      NUM(deBreathLatencyMs, 2)};
constexpr Member kVowelFilter[] = {NUM(vowelFilterPosition, 3)};
// scBandDuckDb is written by its own rule (only the first scBandDuckCount values).
constexpr Member kSidechainEq[] = {INT(scSource), ARR(eqSpectrumDb, 2), ARR(scSpectrumDb, 2),
                                   ARR(scBandDuckDb, 2)};
constexpr Member kVst[] = {NUM(vstRunning, 0),       NUM(vstMissedBlocks, 0),  NUM(vstRefusedBlocks, 0),
                           NUM(vstLayoutRefused, 0), NUM(vstLayoutRefusedBlocks, 0), NUM(vstLoadRefused, 0),
                           NUM(vstMonoInput, 0),     NUM(vstMonoOutput, 0),    NUM(vstRingDropped, 0),
                           NUM(vstLoadFailed, 0),    NUM(vstHasEditor, 0),     NUM(vstEditorOpen, 0)};
// Reuses compressor fields under their own names but leaves out the per-side detection levels and
// the monitor mode that kCompressor writes.
constexpr Member kSidechainCompressor[] = {INT(scSource),          NUM(compressorLevelDbL, 2),
                                           NUM(compressorLevelDbR, 2), NUM(compressorDetectionDb, 2),
                                           NUM(compressorGainReductionDb, 2), NUM(scDuckedDbL, 2),
                                           NUM(scDuckedDbR, 2)};
#undef INT
#undef NUM
#undef ARR

// Borrows one of the constant tables above, which live for the whole program, so nothing is freed.
struct MemberList {
    const Member* members;
    int count;
};

// N is deduced from the array, so adding a row lengthens the output without a count to update;
// kVocoder gives 3.
template <size_t N>
constexpr MemberList list(const Member (&m)[N]) {
    return {m, int(N)};
}

// Maps the wire type number to its table. Types 7 and 8 share one, as do 10 and 16. A number
// without a case, such as 22, gets an empty list, so its object carries only channel, nodeId and
// type.
MemberList membersOf(uint16_t type) {
    switch (type) {
        case 1: return list(kGate);
        case 2: return list(kCompressor);
        case 3: return list(kEq);
        case 4: return list(kDeEsser);
        case 5: return list(kNoiseSuppression);
        case 6: return list(kLimiter);
        case 7:
        case 8: return list(kFilter);
        case 9: return list(kGain);
        case 10:
        case 16: return list(kExpander);
        case 11: return list(kSaturator);
        case 12: return list(kReverb);
        case 13: return list(kDelay);
        case 14: return list(kChorus);
        case 15: return list(kPitchShifter);
        case 17: return list(kRingModulator);
        case 18: return list(kFlanger);
        case 19: return list(kPhaser);
        case 20: return list(kVocoder);
        case 28: return list(kEnvKeyedNoise);
        case 29: return list(kTransientShaper);
        case 30: return list(kBreathAir);
        case 32: return list(kVibrato);
        case 34: return list(kDeBreath);
        case 35: return list(kVowelFilter);
        case 40: return list(kSidechainEq);
        case 41: return list(kVst);
        case 43: return list(kSidechainCompressor);
        default: return {nullptr, 0};
    }
}

// Fixed-point text keeps the exponent form out and the number of decimals constant: 0.35 with four
// digits gives 0.3500.
void appendNumber(std::string& out, float value, int digits) {
    // A non-finite number has no JSON form; clients get 0 in its place. The
    // buffer holds the widest f32 in fixed point with four decimals.
    const double v = std::isfinite(value) ? double(value) : 0.0;
    // The largest float has 39 digits before the point; with a sign, the point, four decimals and
    // the terminator that is 46 bytes. A row asking for many more decimals would need a larger
    // buffer, because snprintf returns the full length and append would then read past the text.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.*f", digits, v);
    out.append(text, size_t(n));
}

void appendInt(std::string& out, long long value) {
    // The longest 64-bit value takes 20 characters with its sign, plus the terminator.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", value);
    out.append(text, size_t(n));
}

// Starts with a comma, so something must already stand in the object. Keys are C++ identifiers and
// need no escaping.
void appendMember(std::string& out, const NodeTelemetry& record, const Member& m) {
    const auto* base = reinterpret_cast<const unsigned char*>(&record) + m.offset;
    out += ",\"";
    out += m.key;
    out += "\":";
    if (m.kind == Kind::Int) {
        int32_t v;
        std::memcpy(&v, base, sizeof v);
        appendInt(out, v);
        return;
    }
    if (m.count == 0) {
        float v;
        std::memcpy(&v, base, sizeof v);
        appendNumber(out, v, m.digits);
        return;
    }
    int count = m.count;
    // The offset serves as the row's identity. A scBandDuckCount of -1 gives an empty array, and
    // one above m.count is cut to m.count.
    if (m.offset == offsetof(NodeTelemetry, scBandDuckDb)) {
        // The count comes from the record, which may have crossed a process
        // boundary: never read past the array.
        count = record.scBandDuckCount < 0 ? 0 : (record.scBandDuckCount > m.count ? m.count : record.scBandDuckCount);
    }
    out += '[';
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        float v;
        std::memcpy(&v, base + size_t(i) * sizeof(float), sizeof v);
        appendNumber(out, v, m.digits);
    }
    out += ']';
}

}  // namespace

// Appends after whatever out already holds and adds no separator after the closing brace; a caller
// placing entries in a list supplies the commas.
void appendNodeTelemetryJson(std::string& out, int32_t channel, const NodeTelemetry& record) {
    out += "{\"channel\":";
    appendInt(out, channel);
    out += ",\"nodeId\":";
    appendInt(out, static_cast<long long>(record.nodeId));
    out += ",\"type\":";
    appendInt(out, record.type);
    const MemberList members = membersOf(record.type);
    // An empty list has a null pointer, but its count of 0 keeps the loop from touching it.
    for (int i = 0; i < members.count; ++i) appendMember(out, record, members.members[i]);
    out += '}';
}
