// The health report's side that touches the engine and the server's counter
// table: reading the counters, marking the areas in use, and the 60-second
// cadence on the monitor tick's clock.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"
#include "engine/diagnostics/health_report.h"

namespace {

// Enough for the loads and the generation bump that use it: each needs only an untorn value, with
// no other data ordered behind it. The liveStage and active flags are loaded with acquire instead.
constexpr auto kRelaxed = std::memory_order_relaxed;
// The two nonzero codes busPathCode can put in a bus's pathCode.
constexpr uint32_t kWriteBusV2 = 0x808, kWriteBus = 0x801;

// The counters are read one after another, not as one snapshot, so values that belong together can
// differ by whatever was counted between two reads.
ClockMixReadings readClockMix(const HealthCounters& h) {
    ClockMixReadings r;
    r.ticks = h.mix.ticks.read();
    r.asioTicks = h.clock.asioTicks.read();
    r.asioClockTimeouts = h.mix.asioClockTimeouts.read();
    r.skips = h.clock.skips.read();
    r.skippedFrames = h.clock.skippedFrames.read();
    r.clockGlitches = h.clock.clockGlitches.read();
    r.tickCeilingHits = h.clock.tickCeilingHits.read();
    r.bodyOver10ms = h.mix.bodyOver10ms.read();
    r.heals = h.mix.heals.read();
    r.telemetryDrops = h.mix.telemetryDrops.read();
    r.wakeLateMaxUs = h.clock.wakeLateMaxUs.read();
    r.wakeAbsorbedMaxUs = h.clock.wakeAbsorbedMaxUs.read();
    r.bodyMaxUs = h.mix.bodyMaxUs.read();
    r.cmdDrainMaxUs = h.mix.cmdDrainMaxUs.read();
    r.healMaxUs = h.mix.healMaxUs.read();
    return r;
}

// Gathers one channel's values from three separate counter blocks: capture, captureIntake and
// captureClock. The index is not checked, so c must be below kEngineChannels.
void readCapture(const HealthCounters& h, uint32_t c, CaptureReadings& out) {
    const CaptureHealth& n = h.capture[c];
    out.overrunFrames = n.overrunFrames.read();
    out.discontinuityFlags = n.discontinuityFlags.read();
    out.clippedSamples = n.clippedSamples.read();
    out.oversizePacketFrames = n.oversizePacketFrames.read();
    out.asioRingDropFrames = n.asioRingDropFrames.read();
    out.asioPairSkewFrames = n.asioPairSkewFrames.read();
    out.asioPairComparisons = n.asioPairReads.read();
    out.asioPairOffsetMax = n.asioPairOffsetMax.read();
    out.examinedSamples = n.appendedSamples.read();
    out.ringFillMax = n.ringFillMax.read();
    const CaptureCounterBlock& intake = h.captureIntake[c];
    // The clamp has to come before the narrowing. Cut straight to 32 bits, 0x100000005 would
    // become 5 and pass for a real minimum; clamped, it becomes kCounterNoSample.
    out.appendedMin = uint32_t(std::min<uint64_t>(intake.read(kCaptureAppendedMin), kCounterNoSample));
    out.appendedMax = uint32_t(intake.read(kCaptureAppendedMax));
    out.reprimes = intake.read(kCaptureReprimes);
    out.drainPriorityState = uint32_t(intake.read(kCaptureDrainPriority));
    const CaptureClockHealth& k = h.captureClock[c];
    out.packets = k.packets.read();
    out.discontinuityPackets = k.discontinuityPackets.read();
    out.gaps = k.gaps.read();
    out.overlaps = k.overlaps.read();
    out.positionFrames = k.positionFrames.read();
    out.time100ns = k.time100ns.read();
}

void readSource(const BusSourceCounters& n, SourceReadings& out) {
    out.readRequests = n.counts.read(kSourceReads);
    out.dataReads = n.counts.read(kSourceDataReads);
    out.readFails = n.counts.read(kSourceReadFails);
    out.reseeds = n.counts.read(kSourceReseeds);
    out.bytes = n.counts.read(kSourceBytes);
    out.zeroAdvances = n.counts.read(kSourceZeroAdvances);
    out.partialReads = n.counts.read(kSourcePartialReads);
}

void readRack(const RackCounterBlock& rack, RackReadings& out) {
    out.passes = rack.read(kRackPasses);
    out.bypassTransitions = rack.read(kRackBypassTransitions);
    out.pluginBlocks = rack.read(kRackPluginBlocks);
    out.unprocessed = rack.read(kRackUnprocessed);
    out.late = rack.read(kRackLate);
    out.parked = rack.read(kRackParked);
    out.staleSamples = rack.read(kRackStaleSamples);
    out.refused = rack.read(kRackRefused);
    out.layoutRefused = rack.read(kRackLayoutRefused);
    out.notRunning = rack.read(kRackNotRunning);
    out.ringDroppedSamples = rack.read(kRackRingDroppedSamples);
    out.bypassClamps = rack.read(kRackBypassClamps);
    out.exits = rack.read(kRackExits);
    out.shortRun = rack.read(kRackShortRun);
    out.sanitizedSamples = rack.read(kRackSanitizedSamples);
}

// The write request a bus used last: a control handle that refused the
// newer request writes the older one until the handle changes.
uint32_t busPathCode(const BusHealth& n, uint32_t fallbacks) {
    // The fallback count decides first, whatever this bus has attempted. With 500 attempts, a
    // count of 1 gives kWriteBus and a count of 0 gives kWriteBusV2; with neither a fallback nor
    // an attempt the code is 0.
    if (fallbacks != 0) return kWriteBus;
    return n.v2Attempts.read() != 0 ? kWriteBusV2 : 0;
}

void readBus(const BusHealth& n, uint32_t fallbacks, BusReadings& out) {
    out.writeFails = n.writeFails.read();
    out.framesWritten = n.framesWritten.read();
    out.writeMaxUs = n.writeMaxUs.read();
    out.wakeToWriteMaxUs = n.wakeToWriteMaxUs.read();
    out.chunkAgeMaxUs = n.chunkAgeMaxUs.read();
    out.pathCode = busPathCode(n, fallbacks);
    out.attempts = n.v2Attempts.read();
    out.ok = n.v2Ok.read();
    out.notOk = n.notOk.read();
    out.ioFails = n.v2IoFails.read();
    out.lastOutcome = uint32_t(n.lastOutcome.read());
    out.aheadOfHorizon = n.aheadOfHorizon.read();
    out.stampedOk = n.stampedOk.read();
    out.dueNotApplied = n.dueNotApplied.read();
    out.dueSplice = n.dueSplice.read();
    out.lateDropBytes = n.lateDropBytes.read();
    out.dueErrorCount = n.dueApplied.read();
    out.dueErrorLast = int64_t(n.dueErrorBytesLast.read());
    out.aheadDropBytes = n.aheadDropBytes.read();
    out.gapBytes = n.gapBytes.read();
    out.reanchors = n.reanchors.read();
    out.limiterSamples = n.limiterSamples.read();
    out.limiterShapedSamples = n.limiterShapedSamples.read();
}

// The entries have no names, so position is their only meaning: index 0 is bufferSwitches, 3 is
// restartFails, 17 is staleWakes. Inserting or reordering one shifts the meaning for whoever
// indexes the array, and leaving one out still compiles, with a zero at the end.
std::array<uint64_t, 18> readAsio(const AsioHealth& a) {
    return {a.bufferSwitches.read(), a.oversizePeriodSwitches.read(), a.resets.read(),        a.restartFails.read(),
            a.resetRequests.read(),  a.rateChanges.read(),            a.resyncRequests.read(), a.latencyChanges.read(),
            a.undecodedOutputFrames.read(), a.folds.read(),           a.standTrimsDwell.read(), a.standTrimsCap.read(),
            a.standTrimFrames.read(), a.gateOpen.read(),              a.gateInFlight.read(),   a.gateOwed.read(),
            a.gateBehind.read(),     a.staleWakes.read()};
}

// A listener cell holds its peak plus one; 0 is a window no poll measured.
int32_t listenerPeak(WindowPeakCell& cell) {
    // The offset of one keeps "measured, nobody there" apart from "not measured": a stored 1
    // returns 0, a stored 4 returns 3, and a stored 0 returns -1.
    const uint32_t stored = takeWindowPeak(cell);
    return stored == 0 ? -1 : int32_t(stored - 1);
}

void takeListenerPeaks(CounterTable& table, HealthReadings& r) {
    for (uint32_t b = 0; b < kEngineBuses; ++b) {
        std::array<int32_t, 3>& out = r.busListeners[b];
        out = {listenerPeak(table.busOpen[b]), listenerPeak(table.busCapturing[b]), listenerPeak(table.busAny[b])};
        // The open count decides for the whole bus. If it was not measured, all three become -1,
        // so a row such as -1, 2, 2 never mixes a missing value with measured ones. The other two
        // cells have been taken by then all the same.
        if (out[0] < 0) out = {-1, -1, -1};
    }
}

// A channel's voice counts, carried across its stage swaps and read whether
// or not a voice is live now: a voice removed in the window still reports its
// last blocks, and one that returns does not count its earlier ones again.
// Reading takes the window's longest block and starts the next window's.
void readPersona(AudioEngine& engine, uint32_t c, PersonaReadings& out) {
    PersonaStatus s;
    engine.personaStatus(int(c), s, true);
    // The status counts are signed. Converted directly, -1 would turn into 18446744073709551615
    // and show up as a huge count, so anything negative becomes 0.
    const auto count = [](int64_t v) { return uint64_t(std::max<int64_t>(v, 0)); };
    out.underruns = count(s.underruns);
    out.underrunFrames = count(s.underrunFrames);
    out.blocks = count(s.blocks);
    out.catchupDrops = count(s.catchupDrops);
    out.catchupDroppedFrames = count(s.catchupDroppedFrames);
    out.outputDroppedFrames = count(s.outputDroppedFrames);
    out.inputDroppedFrames = count(s.inputDroppedFrames);
    out.sanitizedSamples = count(s.sanitizedSamples);
    out.blockRunningMs = s.blockRunningMs;
    out.blockTimeUs = count(s.blockMicros);
    out.blockMaxUs = s.blockMaxMicros;
}

}  // namespace

// Used both by the level tick's marking and by the report's readings, so the two judge what is in
// use by the same rules.
HealthKinds readHealthKinds(AudioEngine& engine) {
    HealthKinds k;
    const uint32_t aiMask = engine.personaAiMask();
    const StreamHandOver& streams = engine.handOver.streams;
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        k.channel[c] = streams.inputKind[c].load(kRelaxed);
        // Only the presence of a stage matters here; the pointer is neither followed nor kept.
        k.persona[c] = engine.persona.liveStage[c].load(std::memory_order_acquire) != nullptr;
        // Bit c stands for channel c, so a mask of 5 marks channels 0 and 2. The mask is fetched
        // once before the loop, which gives all channels the same moment's answer.
        k.aiPersona[c] = (aiMask >> c) & 1u;
    }
    for (uint32_t h = 0; h < k.strip.size(); ++h) {
        const bool active = streams.outputs[h].active.load(std::memory_order_acquire);
        // 0 is reserved for an inactive strip. An active one whose kind reads 0 is raised to 1 so
        // it still counts as in use; a kind of 2 stays 2.
        k.strip[h] = active ? std::max(engine.hardwareOutputKind(h), 1u) : 0u;
    }
    k.asioActive = engine.asioHostActive();
    return k;
}

HealthReadings readHealthReadings(AudioEngine& engine) {
    HealthReadings r;
    const HealthCounters& h = engine.published.health;
    const StreamHandOver& streams = engine.handOver.streams;
    r.clock = readClockMix(h);
    r.routes = engine.routeCounters();
    // One count for the bus writer as a whole, read once so that every bus in this report is
    // judged by the same value.
    const uint32_t fallbacks = engine.mix.busWriter.v2FallbackCount.load(kRelaxed);
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        readCapture(h, c, r.capture[c]);
        readSource(streams.busSources[c], r.source[c]);
        r.channel[c] = {h.channel[c].samples.read(), h.channel[c].prefaderOverSamples.read(),
                        h.channel[c].faderOverSamples.read()};
        readRack(h.rack[c], r.rack[c]);
    }
    for (uint32_t b = 0; b < kEngineBuses; ++b) readBus(h.bus[b], fallbacks, r.bus[b]);
    for (uint32_t s = 0; s < r.hwStrip.size(); ++s) r.hwStrip[s] = h.outputs[s].readAll();
    r.asio = readAsio(h.asio);
    // A single copy taken before the loop, so all route flags come from the same mixer state.
    const MixerShadow mixer = engine.copyMixerShadow();
    for (uint32_t i = 0; i < kRouteCount; ++i) r.routeEnabled.entries[i] = mixer.routes.entries[i].enabled;
    r.kinds = readHealthKinds(engine);
    for (uint32_t c = 0; c < kEngineChannels; ++c) readPersona(engine, c, r.persona[c]);
    return r;
}

// Marking on the ticks between reports lets a strip that was active for only 5 of the 60 seconds
// still be noticed; the report's own reading sees just the final moment.
void markHealthAreas(AudioEngine& engine, CounterTable& table) {
    markAreasFromKinds(table.health.areas, readHealthKinds(engine));
}

std::string buildHealthReport(AudioEngine* engine, CounterTable* table, double windowSeconds, double nowMs) {
    if (!engine || !table) return {};
    // Readings and peaks must be taken before the generation below moves on, since the mix thread
    // may then restart the extremes and this window's values would be lost. Composing comes last
    // and advances the stored previous values, so a second call straight away would cover almost
    // no time.
    HealthReadings readings = readHealthReadings(*engine);
    takeListenerPeaks(*table, readings);
    // The mix thread restarts every window extreme at its next pass.
    engine->published.health.windowGeneration.fetch_add(1, kRelaxed);
    return composeHealthReport(table->health, readings, table->monitor.drift, windowSeconds, nowMs);
}

void reportHealthWhenDue(AudioEngine& engine, CounterTable& table, int64_t nowNs, const DiagnosticOutput& output) {
    MonitorState& m = table.monitor;
    if (!m.started) return;
    const int64_t elapsedNs = nowNs - m.lastReportNs;
    // Whole milliseconds, rounded down: 59,999,999,999 ns gives 59999 and waits, 60,000,000,000 ns
    // gives 60000 and reports.
    if (elapsedNs / 1000000 < kHealthReportPeriodMs) return;
    // The next period counts from this tick, not from the moment the report fell due: a report at
    // 60.4 s makes the next one due at 120.4 s. The real 60.4 s is passed on as the window length.
    // Because this is set before building, an empty report also waits a full period.
    m.lastReportNs = nowNs;
    const double nowMs = double(nowNs - m.firstTickNs) / 1000000.0;
    const std::string report = buildHealthReport(&engine, &table, double(elapsedNs) / 1e9, nowMs);
    if (report.empty()) return;
    // Every line end in the report is one of its own: its lines hold numbers and the engine's words.
    std::vector<std::string> lines;
    // Splits without the line ends. "a\nb\n" gives "a" and "b" with no empty line after them,
    // because start then equals the size. A last line without an end is taken whole, as the length
    // computed from npos reaches past the text.
    for (size_t start = 0; start < report.size();) {
        const size_t end = report.find('\n', start);
        lines.push_back(report.substr(start, end - start));
        start = end == std::string::npos ? report.size() : end + 1;
    }
    output.outLines(lines);
}
