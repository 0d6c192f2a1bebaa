/*
 * Turns one copy of the engine's counters into the complete text of a health report.
 * composeHealthReport first takes the difference of each counter against the state's previous
 * values, then writes the lines in a fixed order: clock and mix, routes, channels, outputs,
 * personas and drift. The area flags and the differences decide which lines appear, and each flag
 * is reset right after its last use. That order matters, because some differences read flags which
 * the later writing steps reset. The state must therefore be kept from one report to the next.
 */
#include "engine/diagnostics/health_report.h"

#include "engine/diagnostics/engine_tag.h"
#include "engine/diagnostics/health_drift_summary.h"
#include "engine/diagnostics/health_lines_bus.h"
#include "engine/diagnostics/health_lines_capture.h"
#include "engine/diagnostics/health_lines_clock.h"
#include "engine/diagnostics/health_lines_mix_path.h"
#include "engine/diagnostics/health_lines_sources.h"

namespace {

// Must equal the size of the strip arrays in the readings and the areas, which are indexed with it
// unchecked.
constexpr uint32_t kHwStrips = 6;

// Puts the tag in front and a line break behind, so the line functions return bare text without
// either.
void appendHealthLine(std::string& report, const std::string& line) {
    report += kEngineTag;
    report += line;
    report += '\n';
}

// One report's differences, computed before any line is written so that
// every counter moves exactly once per report, printed or not.
struct ReportWindows {
    double seconds = 60.0;
    ClockMixReadings clock;  // deltas, extremes as read
    RouteArray<RouteWindow> routes{};
    std::array<CaptureWindow, kEngineChannels> capture{};
    std::array<CaptureClockWindow, kEngineChannels> captureClock{};
    std::array<SourceWindow, kEngineChannels> source{};
    std::array<ChannelReadings, kEngineChannels> channel{};
    std::array<RackWindow, kEngineChannels> rack{};
    // Kept beside the rack window because it only decides whether the lines are printed; the pass
    // count itself is not shown.
    std::array<uint64_t, kEngineChannels> rackPasses{};
    std::array<uint64_t, kEngineBuses> busWriteFails{};
    std::array<uint64_t, kEngineBuses> busFrames{};
    std::array<uint64_t, kEngineBuses> busLimiterPart{};
    std::array<uint64_t, kEngineBuses> busLimiterTotal{};
    std::array<BusV2Window, kEngineBuses> busV2{};
    std::array<HwStripWindow, kHwStrips> hwStrip{};
    AsioWindow asio;
    std::array<PersonaWindow, kEngineChannels> persona{};
    // Lets a persona line appear for counters that moved although the area flag was never raised,
    // for instance when a stage ran only between two level ticks.
    std::array<bool, kEngineChannels> personaMoved{};
};

ClockMixReadings clockDeltas(const ClockMixReadings& now, ClockMixReadings& p) {
    // Copying the whole reading first means a new counter added to the struct would show its
    // running total until it gets a line below.
    ClockMixReadings d = now;  // the extremes pass through as read
    d.ticks = windowDelta(now.ticks, p.ticks);
    d.asioTicks = windowDelta(now.asioTicks, p.asioTicks);
    d.asioClockTimeouts = windowDelta(now.asioClockTimeouts, p.asioClockTimeouts);
    d.skips = windowDelta(now.skips, p.skips);
    d.skippedFrames = windowDelta(now.skippedFrames, p.skippedFrames);
    d.clockGlitches = windowDelta(now.clockGlitches, p.clockGlitches);
    d.tickCeilingHits = windowDelta(now.tickCeilingHits, p.tickCeilingHits);
    d.bodyOver10ms = windowDelta(now.bodyOver10ms, p.bodyOver10ms);
    d.heals = windowDelta(now.heals, p.heals);
    d.telemetryDrops = windowDelta(now.telemetryDrops, p.telemetryDrops);
    return d;
}

void routeWindows(const HealthReadings& now, HealthReportState& s, ReportWindows& w) {
    // Walks the flat entries, disabled routes included, so that a route switched off keeps its
    // previous values up to date and its line can still show what moved.
    for (uint32_t i = 0; i < kRouteCount; ++i)
        w.routes.entries[i] = counterWindow<kRouteCounterSpecs>(now.routes.entries[i], s.previous.routes.entries[i]);
}

void captureWindows(uint32_t c, const CaptureReadings& n, HealthReportState& s, ReportWindows& w) {
    CaptureReadings& p = s.previous.capture[c];
    CaptureWindow& cw = w.capture[c];
    cw.channel = c;
    // The extremes already belong to the window and are copied; a difference between two maxima
    // would mean nothing.
    cw.appendedMin = n.appendedMin;
    cw.appendedMax = n.appendedMax;
    cw.ringFillMax = n.ringFillMax;
    cw.overrunFrames = windowDelta(n.overrunFrames, p.overrunFrames);
    // The capture line's discontinuities come from the flags counter, while the clock window below
    // uses the packets counter. The two have separate previous values and must not be swapped.
    cw.discontinuityPackets = windowDelta(n.discontinuityFlags, p.discontinuityFlags);
    cw.reprimes = windowDelta(n.reprimes, p.reprimes);
    // Has to be computed before the clipped samples, which take it as their total.
    cw.examinedSamples = windowDelta(n.examinedSamples, p.examinedSamples);
    cw.clippedSamples =
        cappedPart(windowDelta(n.clippedSamples, p.clippedSamples), cw.examinedSamples, s.carries.clipped[c]);
    cw.oversizePacketFrames = windowDelta(n.oversizePacketFrames, p.oversizePacketFrames);
    // A state and not a counter, so the current value is taken.
    cw.drainPriorityState = n.drainPriorityState;
    cw.asioRingDropFrames = windowDelta(n.asioRingDropFrames, p.asioRingDropFrames);
    const uint64_t comparisons = windowDelta(n.asioPairComparisons, p.asioPairComparisons);
    cw.asioPairSkewFrames = windowDelta(n.asioPairSkewFrames, p.asioPairSkewFrames);
    // Skewed frames prove a comparison as well, so they count as measured even if the comparison
    // counter shows no movement.
    cw.asioPairMeasured = comparisons || cw.asioPairSkewFrames;
    cw.asioPairOffsetMax = n.asioPairOffsetMax;

    CaptureClockWindow& k = w.captureClock[c];
    k.channel = c;
    k.packets = windowDelta(n.packets, p.packets);
    // The packet difference above is the total here. The carry belongs to this channel and this
    // share alone, and it outlives the report.
    k.discontinuityPackets = cappedPart(windowDelta(n.discontinuityPackets, p.discontinuityPackets), k.packets,
                                        s.carries.discontinuityPackets[c]);
    k.gaps = windowDelta(n.gaps, p.gaps);
    k.overlaps = windowDelta(n.overlaps, p.overlaps);
    k.positionFrames = windowDelta(n.positionFrames, p.positionFrames);
    k.time100ns = windowDelta(n.time100ns, p.time100ns);
}

// Divides by seconds without a check, relying on composeHealthReport to pass a positive length.
void sourceWindow(uint32_t c, const SourceReadings& n, SourceReadings& p, double seconds, SourceWindow& w) {
    const uint64_t requests = windowDelta(n.readRequests, p.readRequests);
    const uint64_t dataReads = windowDelta(n.dataReads, p.dataReads);
    const uint64_t bytes = windowDelta(n.bytes, p.bytes);
    w.channel = c;
    w.readFails = windowDelta(n.readFails, p.readFails);
    w.reseeds = windowDelta(n.reseeds, p.reseeds);
    w.zeroAdvanceTicks = windowDelta(n.zeroAdvances, p.zeroAdvances);
    w.partialFrameReads = windowDelta(n.partialReads, p.partialReads);
    // A failure alone is enough, so failed reads are never hidden by a request counter that did
    // not move.
    w.readMeasured = requests || w.readFails;
    // Any sign of data handling counts, including a tick without advance: a source that stalled
    // all window then reports 0 bytes per second as a measurement.
    w.dataMeasured = dataReads || w.reseeds || bytes || w.zeroAdvanceTicks || w.partialFrameReads;
    // For example, 11520000 bytes in 60 seconds are 192000 per second.
    w.bytesPerSecond = double(bytes) / seconds;
}

void channelWindow(uint32_t c, const ChannelReadings& n, HealthReportState& s, ChannelReadings& w) {
    ChannelReadings& p = s.previous.channel[c];
    w.samples = windowDelta(n.samples, p.samples);
    // Both kinds of overs are shares of the same sample count but need their own carries, as they
    // can exceed it independently.
    w.prefaderOverSamples =
        cappedPart(windowDelta(n.prefaderOverSamples, p.prefaderOverSamples), w.samples, s.carries.prefaderOver[c]);
    w.faderOverSamples =
        cappedPart(windowDelta(n.faderOverSamples, p.faderOverSamples), w.samples, s.carries.faderOver[c]);
}

void rackWindow(uint32_t c, const RackReadings& n, HealthReportState& s, ReportWindows& w) {
    RackReadings& p = s.previous.rack[c];
    std::array<uint64_t, 7>& carry = s.carries.rack[c];
    RackWindow& r = w.rack[c];
    r.channel = c;
    w.rackPasses[c] = windowDelta(n.passes, p.passes);
    // Must be set before the lambda below is called, because the lambda reads it through the
    // reference as the total.
    r.pluginBlocks = windowDelta(n.pluginBlocks, p.pluginBlocks);
    // Takes the difference of one block counter and limits it to the plugin blocks. The index
    // picks the carry slot that is kept between reports, so each counter needs its own from 0 to
    // 6; two counters sharing a slot would mix their carries.
    auto capped = [&](uint64_t now, uint64_t& previous, size_t i) {
        return cappedPart(windowDelta(now, previous), r.pluginBlocks, carry[i]);
    };
    r.unprocessed = capped(n.unprocessed, p.unprocessed, 0);
    r.late = capped(n.late, p.late, 1);
    r.parked = capped(n.parked, p.parked, 2);
    r.refused = capped(n.refused, p.refused, 3);
    r.notRunning = capped(n.notRunning, p.notRunning, 4);
    r.shortRun = capped(n.shortRun, p.shortRun, 5);
    r.layoutRefused = capped(n.layoutRefused, p.layoutRefused, 6);
    // Samples and not blocks, so the number of plugin blocks is no fitting limit.
    r.staleSamples = windowDelta(n.staleSamples, p.staleSamples);
    r.ringDroppedSamples = windowDelta(n.ringDroppedSamples, p.ringDroppedSamples);
    const uint64_t transitions = windowDelta(n.bypassTransitions, p.bypassTransitions);
    r.bypassClamps = windowDelta(n.bypassClamps, p.bypassClamps);
    // Only zero or non-zero matters to the faults line. With 0 transitions and 2 clamps the value
    // is 2, so the clamps are still shown.
    r.bypassActivity = transitions ? transitions : r.bypassClamps;
    r.exits = windowDelta(n.exits, p.exits);
    r.sanitizedSamples = windowDelta(n.sanitizedSamples, p.sanitizedSamples);
    r.sanitizedMeasured = w.rackPasses[c] || r.sanitizedSamples;
}

// Fills the plain arrays first; the shaped samples need the sample total, and pathKnown at the end
// needs the frames and failures.
void busWindows(uint32_t b, const BusReadings& n, HealthReportState& s, ReportWindows& w) {
    BusReadings& p = s.previous.bus[b];
    w.busWriteFails[b] = windowDelta(n.writeFails, p.writeFails);
    w.busFrames[b] = windowDelta(n.framesWritten, p.framesWritten);
    w.busLimiterTotal[b] = windowDelta(n.limiterSamples, p.limiterSamples);
    w.busLimiterPart[b] = cappedPart(windowDelta(n.limiterShapedSamples, p.limiterShapedSamples),
                                     w.busLimiterTotal[b], s.carries.busLimiter[b]);
    BusV2Window& v = w.busV2[b];
    // Buses are indexed from 0 but named from 1, so index 0 is reported as bus 1.
    v.bus = b + 1;
    v.pathCode = n.pathCode;
    v.attempts = windowDelta(n.attempts, p.attempts);
    v.ok = windowDelta(n.ok, p.ok);
    v.notOk = windowDelta(n.notOk, p.notOk);
    v.ioFails = windowDelta(n.ioFails, p.ioFails);
    v.lastOutcome = n.lastOutcome;
    v.aheadOfHorizon = windowDelta(n.aheadOfHorizon, p.aheadOfHorizon);
    v.stampedOk = windowDelta(n.stampedOk, p.stampedOk);
    v.dueNotApplied = windowDelta(n.dueNotApplied, p.dueNotApplied);
    v.dueSplice = windowDelta(n.dueSplice, p.dueSplice);
    v.lateDropBytes = windowDelta(n.lateDropBytes, p.lateDropBytes);
    v.dueErrorCount = windowDelta(n.dueErrorCount, p.dueErrorCount);
    // The error count is a difference but the error itself is the last one read; the line shows it
    // only if that count moved.
    v.dueErrorLast = n.dueErrorLast;
    v.aheadDropBytes = windowDelta(n.aheadDropBytes, p.aheadDropBytes);
    v.gapBytes = windowDelta(n.gapBytes, p.gapBytes);
    v.reanchors = windowDelta(n.reanchors, p.reanchors);
    // The code is a last known value, so it is trusted only if this window wrote frames or failed
    // a write.
    v.pathKnown = w.busFrames[b] || w.busWriteFails[b];
}

// Reads the strip's asioOutput flag, so it must run before appendOutputLines resets that flag to
// the kind of the moment.
HwStripWindow hwStripWindow(uint32_t h, const OutputCounterValues& now, HealthReportState& s, double seconds) {
    HwStripWindow w = counterWindow<kOutputCounterSpecs>(now, s.previous.hwStrip[h]);
    w.seconds = seconds;
    capCounterShares(w, s.carries.strips[h]);
    // A strip on an ASIO output measures its driver whether or not it went down.
    w.measured[kOutAsioDriverMeasure] = w.measured[kOutAsioDriverMeasure] || s.areas.strips[h].asioOutput;
    return w;
}

void personaWindow(uint32_t c, const PersonaReadings& n, HealthReportState& s, ReportWindows& w) {
    PersonaReadings& p = s.previous.persona[c];
    PersonaWindow& pw = w.persona[c];
    pw.channel = c;
    pw.underruns = windowDelta(n.underruns, p.underruns);
    pw.underrunFrames = windowDelta(n.underrunFrames, p.underrunFrames);
    pw.blocks = windowDelta(n.blocks, p.blocks);
    const uint64_t blockTimeUs = windowDelta(n.blockTimeUs, p.blockTimeUs);
    pw.catchupDrops = windowDelta(n.catchupDrops, p.catchupDrops);
    pw.catchupDroppedFrames = windowDelta(n.catchupDroppedFrames, p.catchupDroppedFrames);
    pw.outputDroppedFrames = windowDelta(n.outputDroppedFrames, p.outputDroppedFrames);
    pw.inputDroppedFrames = windowDelta(n.inputDroppedFrames, p.inputDroppedFrames);
    pw.sanitizedSamples = windowDelta(n.sanitizedSamples, p.sanitizedSamples);
    // A longest block of 0 stands for none measured in the window.
    pw.blockMeasured = n.blockMaxUs != 0;
    pw.blockMaxMs = double(n.blockMaxUs) / 1000.0;
    // 90000 microseconds over 6 blocks give 15.0 ms; without blocks the mean is 0 and nothing is
    // divided.
    pw.blockMeanMs = pw.blocks ? double(blockTimeUs) / double(pw.blocks) / 1000.0 : 0.0;
    pw.blockRunningMs = n.blockRunningMs;
    // Collects the counters only an AI stage moves. Sanitized samples are left out, since a
    // persona without AI can produce them too.
    const bool aiMoved = pw.underruns || pw.underrunFrames || pw.blocks || n.blockMaxUs || pw.catchupDrops ||
                         pw.catchupDroppedFrames || pw.outputDroppedFrames || pw.inputDroppedFrames;
    w.personaMoved[c] = aiMoved || pw.sanitizedSamples;
    // The flags are read here, before appendPersonaAndDrift clears them; a stage that was seen in
    // the window but has moved no counter still counts as measured.
    const ChannelAreas& a = s.areas.channels[c];
    pw.aiMeasured = a.aiPersona || aiMoved;
    pw.sanitizedMeasured = a.persona || w.personaMoved[c];
}

// Runs through all channels, buses and strips whatever their flags say. Skipping an idle one would
// leave old previous values behind, and its next printed line would cover more than one window.
ReportWindows differenceAll(HealthReportState& s, const HealthReadings& now, double seconds) {
    ReportWindows w;
    w.seconds = seconds;
    w.clock = clockDeltas(now.clock, s.previous.clock);
    routeWindows(now, s, w);
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        captureWindows(c, now.capture[c], s, w);
        sourceWindow(c, now.source[c], s.previous.source[c], seconds, w.source[c]);
        channelWindow(c, now.channel[c], s, w.channel[c]);
        rackWindow(c, now.rack[c], s, w);
        personaWindow(c, now.persona[c], s, w);
    }
    for (uint32_t b = 0; b < kEngineBuses; ++b) busWindows(b, now.bus[b], s, w);
    for (uint32_t h = 0; h < kHwStrips; ++h) w.hwStrip[h] = hwStripWindow(h, now.hwStrip[h], s, seconds);
    w.asio.seconds = seconds;
    for (size_t i = 0; i < w.asio.deltas.size(); ++i) w.asio.deltas[i] = windowDelta(now.asio[i], s.previous.asio[i]);
    return w;
}

void appendClockAndMix(std::string& report, const ReportWindows& w) {
    const ClockMixReadings& k = w.clock;
    // At least one tick must have come from something other than ASIO: with 6000 ticks, all of
    // them ASIO, the timer's values are unmeasured.
    const bool timerMeasured = k.ticks > k.asioTicks;
    // A timeout counts too, so a window in which the ASIO clock only failed still shows its
    // timeouts.
    const bool asioMeasured = k.asioTicks || k.asioClockTimeouts;
    appendHealthLine(report, healthLineClock(k.ticks, microsToMs(k.wakeLateMaxUs), timerMeasured,
                                             microsToMs(k.wakeAbsorbedMaxUs), k.skips, k.skippedFrames,
                                             k.clockGlitches, k.tickCeilingHits));
    appendHealthLine(report, healthLineMix(k.ticks, microsToMs(k.bodyMaxUs), k.bodyOver10ms, microsToMs(k.cmdDrainMaxUs),
                                           k.heals, k.healMaxUs != 0, microsToMs(k.healMaxUs), asioMeasured,
                                           k.asioClockTimeouts, k.telemetryDrops));
}

// Looks at the route switches of the moment; a route that was closed earlier in the window doesn't
// count.
bool busRouted(const HealthReadings& now, uint32_t b) {
    for (uint32_t c = 0; c < kEngineChannels; ++c)
        if (now.routeEnabled.at(c, kEngineFirstBusOutput + b)) return true;
    return false;
}

void appendBusLines(std::string& report, const HealthReadings& now, const ReportWindows& w, uint32_t b) {
    const bool active = w.busFrames[b] || w.busWriteFails[b];
    // A bus that wrote nothing, limited nothing and has no open route gets no lines. One with an
    // open route but no writes does, with its write values marked unmeasured, so a silent bus
    // stays visible.
    if (!active && !w.busLimiterTotal[b] && !busRouted(now, b)) return;
    const BusReadings& n = now.bus[b];
    const std::array<int32_t, 3>& listeners = now.busListeners[b];
    // The maxima come straight from the reading, because they already cover the window; the counts
    // come from the differences.
    appendHealthLine(report, healthLineBus(b + 1, w.busWriteFails[b], active, microsToMs(n.writeMaxUs),
                                           microsToMs(n.wakeToWriteMaxUs), microsToMs(n.chunkAgeMaxUs),
                                           double(w.busFrames[b]) / w.seconds, w.busLimiterPart[b],
                                           w.busLimiterTotal[b], listeners[0], listeners[1], listeners[2]));
    appendHealthLine(report, healthLineBusV2(w.busV2[b]));
    appendHealthLine(report, healthLineBusV2Splice(w.busV2[b]));
}

// Goes over the channels once per kind of line, so that lines of one kind stand together in the
// report. Each pass resets only the flags it was the last to read.
void appendChannelLines(std::string& report, HealthReportState& s, const HealthReadings& now,
                        const ReportWindows& w) {
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        ChannelAreas& a = s.areas.channels[c];
        if (a.capture) {
            // The differences are const and don't carry the area flags, so a copy is completed
            // with them here. Passing the stored window directly would leave its drain, clock and
            // ASIO keys unmeasured.
            CaptureWindow cw = w.capture[c];
            cw.drainCapture = a.drainCapture;
            cw.deviceClock = a.deviceClock;
            cw.drainedOrLoopback = a.drainedOrLoopback;
            cw.nonLoopbackCapture = a.nonLoopbackCapture;
            cw.asioInput = a.asioInput;
            appendHealthLine(report, healthLineCapture(cw));
        }
        if (a.capture && a.deviceClock) appendHealthLine(report, healthLineCaptureClock(w.captureClock[c]));
        // Comes after both capture lines, which read these flags. It runs for channels without a
        // line as well, so a capture that is open now is covered from the start of the next
        // window.
        reseedCaptureAreas(a, now.kinds.channel[c]);
    }
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        ChannelAreas& a = s.areas.channels[c];
        if (a.busSource) appendHealthLine(report, healthLineSource(w.source[c]));
        // If a channel changed from a bus source (3) to a drained capture (1) during the window,
        // this report still has its source line and the next one doesn't, unless the kind returns.
        a.busSource = now.kinds.channel[c] == 3;
    }
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        ChannelAreas& a = s.areas.channels[c];
        const ChannelReadings& ch = w.channel[c];
        if (a.channel)
            appendHealthLine(report, healthLineChannel(c, ch.samples, ch.prefaderOverSamples, ch.faderOverSamples));
        a.channel = now.kinds.channel[c] != 0;
    }
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        const RackWindow& r = w.rack[c];
        // The chain has no area flag, so its own counters decide. Sanitized samples alone are
        // enough to bring out both lines.
        if (!w.rackPasses[c] && !r.pluginBlocks && !r.sanitizedSamples) continue;
        appendHealthLine(report, healthLineRack(r));
        appendHealthLine(report, healthLineRackFaults(r));
    }
}

void appendOutputLines(std::string& report, HealthReportState& s, const HealthReadings& now, const ReportWindows& w) {
    for (uint32_t b = 0; b < kEngineBuses; ++b) appendBusLines(report, now, w, b);
    for (uint32_t h = 0; h < kHwStrips; ++h) {
        // Strips are numbered from 0 in their line, unlike the buses above.
        if (s.areas.strips[h].strip) appendHealthLine(report, healthLineHwStrip(h, w.hwStrip[h]));
        reseedStripAreas(s.areas.strips[h], now.kinds.strip[h]);
    }
    bool asioMoved = false;
    // Only the first 12 deltas, from buffer switches to trims by cap, can bring out the line by
    // themselves; the trimmed frames, gate counters and stale wakes can't. The bound depends on
    // the order of the deltas, so reordering them changes what triggers the line.
    for (size_t i = 0; i < 12; ++i) asioMoved = asioMoved || w.asio.deltas[i] != 0;
    if (s.areas.asioHost || asioMoved) appendHealthLine(report, healthLineAsio(w.asio));
    // The flag restarts from the host's current state, so a host that is still active gets its
    // line next time even if no delta moves.
    s.areas.asioHost = now.kinds.asioActive;
}

void appendPersonaAndDrift(std::string& report, HealthReportState& s, const ReportWindows& w,
                           std::array<DriftTracker, kEngineChannels>& drift, double nowMs) {
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        ChannelAreas& a = s.areas.channels[c];
        if (a.persona || w.personaMoved[c]) appendHealthLine(report, healthLinePersona(w.persona[c]));
        // These two are cleared and not set from the current kinds; marking has to raise them
        // again during the next window for a stage that is still on.
        a.persona = a.aiPersona = false;
    }
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        // The summary must be written before the restart wipes its window. The restart runs for
        // quiet channels too, so the span of their next summary starts at this report.
        if (drift[c].window.activity) appendHealthLine(report, driftSummaryLine(int(c), drift[c], nowMs));
        restartDriftSummary(drift[c], nowMs);
    }
}

}  // namespace

// Changes both the state and the drift trackers, so calling it twice with the same readings
// doesn't give the same text: the second call starts from the values and flags left by the first.
std::string composeHealthReport(HealthReportState& state, const HealthReadings& now,
                                std::array<DriftTracker, kEngineChannels>& drift, double windowSeconds, double nowMs) {
    // A length of zero or less, and also NaN, falls back to 60 seconds, which keeps the divisions
    // by seconds valid.
    const double seconds = windowSeconds > 0.0 ? windowSeconds : 60.0;
    // Must come before the appending steps, since it reads the persona and strip flags that they
    // reset.
    const ReportWindows w = differenceAll(state, now, seconds);
    std::string report;
    report.reserve(4096);
    appendClockAndMix(report, w);
    // A route is listed if it is open now or if a counter moved, so one that was closed during the
    // window is reported a last time.
    for (uint32_t c = 0; c < kEngineChannels; ++c)
        for (uint32_t o = 0; o < kEngineOutputs; ++o)
            if (now.routeEnabled.at(c, o) || w.routes.at(c, o).moved)
                appendHealthLine(report, healthLineRoute(c, o, w.routes.at(c, o)));
    appendChannelLines(report, state, now, w);
    appendOutputLines(report, state, now, w);
    appendPersonaAndDrift(report, state, w, drift, nowMs);
    return report;
}
