/*
 * Compares the counters of two snapshots and turns every rise into a DropSite, and separately
 * renders judged entries as text. The comparison sends each result through one helper that
 * discards zero counts. For text, joinDropSites builds on dropSiteText, which puts together the
 * kind's name, the label, the count and a suffix for the state. Nothing is remembered between
 * calls, so the caller has to supply both snapshots.
 */
#include "engine/diagnostics/drop_sites.h"

const char* dropCauseText(uint32_t cause) {
    // The cause value is the index, so the texts must stay in the order of DropCause. A cause
    // added to the enum without a text here would print as "none".
    static const char* const kTexts[] = {"none",          "engine start",    "wake",          "clock change",
                                         "device gone",   "stream open",     "voice not live", "voice going live",
                                         "voice switch",  "plugin load",     "plugin block size", "bus not written"};
    return cause < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[cause] : "none";
}

namespace {
std::string stateSuffix(const DropEntry& e) {
    switch (e.state) {
    case kDropAudible:
        // A plain audible drop gets no suffix; only the assumption about the bus is spelled out.
        return e.measured ? " (bus recording not measured, counted as recorded)" : "";
    case kDropSettling:
        return std::string(" (settling: ") + dropCauseText(e.cause) + ")";
    case kDropSilent:
        return " (silent)";
    case kDropNotRecorded:
        return " (not recorded)";
    case kDropSoundStopped:
        return " (sound stopped)";
    case kDropReportOnly:
        return " (report only)";
    default:
        return "";
    }
}

// A counter that went backwards was reset by the engine: all of it is new.
uint64_t increase(uint64_t previous, uint64_t current) { return current >= previous ? current - previous : current; }

// Each slot is compared by itself, so a reset in one cannot hide a rise in another. Going from
// {10, 5} to {12, 3} gives 2 + 3 = 5, while comparing the totals, 15 and 15, would give 0.
template <size_t N>
uint64_t sumIncrease(const std::array<uint64_t, N>& previous, const std::array<uint64_t, N>& current) {
    uint64_t sum = 0;
    for (size_t i = 0; i < N; ++i) sum += increase(previous[i], current[i]);
    return sum;
}

// Markers are compared only for being different, so the size and direction of a change don't
// matter: 7 to 40 adds one, just as 40 to 7 does.
template <size_t N>
uint64_t changedMarkers(const std::array<uint64_t, N>& previous, const std::array<uint64_t, N>& current) {
    uint64_t sum = 0;
    for (size_t i = 0; i < N; ++i) sum += previous[i] != current[i] ? 1 : 0;
    return sum;
}

// Dropping zero counts here keeps the rule that a DropSite never has count 0.
void emit(std::vector<DropSite>& out, uint32_t kind, int32_t channel, int32_t strip, uint64_t count) {
    if (count != 0) out.push_back(DropSite{kind, channel, strip, count});
}
}  // namespace

std::string dropSiteLabel(const DropEntry& e) {
    const DropKindRow& row = kDropKinds[e.kind < kDropSiteKinds ? e.kind : 0];
    if (row.hasChannel && row.hasStrip) return "ch" + std::to_string(e.channel) + "->strip" + std::to_string(e.strip);
    if (row.hasChannel) return "ch" + std::to_string(e.channel);
    if (row.hasStrip) return "strip" + std::to_string(e.strip);
    return "";
}

std::string dropSiteText(const DropEntry& e) {
    std::string text = kDropKinds[e.kind < kDropSiteKinds ? e.kind : 0].wireName;
    const std::string label = dropSiteLabel(e);
    // Kinds with neither channel nor strip have an empty label, and skipping it avoids a double
    // space before the count.
    if (!label.empty()) text += " " + label;
    text += " x" + std::to_string(e.count);
    return text + stateSuffix(e);
}

std::string joinDropSites(const std::vector<DropEntry>& entries) {
    std::string text;
    for (const DropEntry& e : entries) {
        if (!text.empty()) text += ", ";
        text += dropSiteText(e);
    }
    return text;
}

void diffDropSites(const DropWatchSnapshot& p, const DropWatchSnapshot& c, std::vector<DropSite>& out) {
    for (uint32_t ch = 0; ch < kEngineChannels; ++ch) {
        for (uint32_t s = 0; s < kEngineOutputs; ++s) {
            const int32_t chi = int32_t(ch), si = int32_t(s);
            const RouteCounterValues& was = p.routes.at(ch, s);
            const RouteCounterValues& now = c.routes.at(ch, s);
            // Each kind is emitted separately, so one route can yield up to three sites in a tick.
            for (const int8_t kind : {kDropSafetySnap, kDropZeroFill, kDropWithheldTick})
                emit(out, uint32_t(kind), chi, si, dropKindIncrease(kRouteCounterSpecs, was, now, kind));
        }
    }
    // Strip -1 means the site has no strip. Losses and marker changes share one count: 3 lost plus
    // one changed marker gives 4.
    for (uint32_t ch = 0; ch < kEngineChannels; ++ch)
        emit(out, kDropInputLost, int32_t(ch), -1,
             sumIncrease(p.inputLosses[ch], c.inputLosses[ch]) + changedMarkers(p.inputMarkers[ch], c.inputMarkers[ch]));
    for (uint32_t s = 0; s < kDropHardwareStrips; ++s)
        emit(out, kDropOutputDrop, -1, int32_t(s),
             dropKindIncrease(kOutputCounterSpecs, p.outputs[s], c.outputs[s], kDropOutputDrop) +
                 changedMarkers(p.outputMarkers[s], c.outputMarkers[s]));
    // Stalls and glitches concern the whole engine, so both channel and strip are -1.
    emit(out, kDropMixStall, -1, -1, increase(p.mixStalls, c.mixStalls));
    emit(out, kDropClockGlitch, -1, -1, increase(p.clockGlitches, c.clockGlitches));
    for (uint32_t ch = 0; ch < kEngineChannels; ++ch) {
        const int32_t chi = int32_t(ch);
        emit(out, kDropVoiceUnderrun, chi, -1, increase(p.voiceUnderruns[ch], c.voiceUnderruns[ch]));
        emit(out, kDropVoiceSkip, chi, -1, increase(p.voiceSkips[ch], c.voiceSkips[ch]));
        emit(out, kDropVoiceStopped, chi, -1, increase(p.voiceStops[ch], c.voiceStops[ch]));
        emit(out, kDropPluginDropout, chi, -1,
             dropKindIncrease(kRackCounterSpecs, p.pluginDropouts[ch], c.pluginDropouts[ch], kDropPluginDropout));
    }
    for (uint32_t b = 0; b < kEngineBuses; ++b) {
        // Buses are numbered after an offset among the strips, so bus 2 is reported as strip
        // kEngineFirstBusOutput + 2. checkStrip subtracts the same offset to get back to the bus.
        const int32_t strip = int32_t(b + kEngineFirstBusOutput);
        emit(out, kDropBusWriteFail, -1, strip, increase(p.busWriteFails[b], c.busWriteFails[b]));
        emit(out, kDropBusV2NotPlaced, -1, strip, increase(p.busV2NotPlaced[b], c.busV2NotPlaced[b]));
        emit(out, kDropBusV2Late, -1, strip, increase(p.busV2Late[b], c.busV2Late[b]));
    }
}
