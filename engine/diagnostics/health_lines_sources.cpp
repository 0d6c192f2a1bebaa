/*
 * Formats the lines for a channel's bus source, its node chain and its persona stage. The windows
 * arrive with differences and most measured flags already set; only conditions that follow
 * directly from a value are derived here. The chain is spread over two lines that take the same
 * window, so both judge its plugins alike.
 */
#include "engine/diagnostics/health_lines_sources.h"

#include "engine/diagnostics/health_window.h"

std::string healthLineSource(const SourceWindow& w) {
    std::string line = "health 60s source ch" + std::to_string(w.channel);
    // Failed reads have their own flag, because a window can hold read requests that brought no
    // data; the other keys then stay unmeasured while this one is shown.
    line += ": read_fails=" + measuredOr(w.readMeasured, u64Text(w.readFails));
    line += " reseeds=" + measuredOr(w.dataMeasured, u64Text(w.reseeds));
    line += " bytes_per_s=" + measuredOr(w.dataMeasured, healthFormat("%.0f", w.bytesPerSecond));
    line += " zero_advance_ticks=" + measuredOr(w.dataMeasured, u64Text(w.zeroAdvanceTicks));
    line += " partial_frame_reads=" + measuredOr(w.dataMeasured, u64Text(w.partialFrameReads));
    return line;
}

std::string healthLineRack(const RackWindow& w) {
    // Plugin counters mean something only if blocks went to a plugin. A chain without one still
    // gets its line, with plugin_blocks=0 and the rest unmeasured.
    const bool plugins = w.pluginBlocks != 0;
    std::string line = "health 60s rack ch" + std::to_string(w.channel);
    line += ": plugin_blocks=" + u64Text(w.pluginBlocks);
    line += " plugin_unprocessed_blocks=" + measuredOr(plugins, u64Text(w.unprocessed));
    line += " plugin_late_blocks=" + measuredOr(plugins, u64Text(w.late));
    line += " plugin_parked_blocks=" + measuredOr(plugins, u64Text(w.parked));
    line += " plugin_stale_samples=" + measuredOr(plugins, u64Text(w.staleSamples));
    line += " plugin_refused_blocks=" + measuredOr(plugins, u64Text(w.refused));
    line += " plugin_not_running_blocks=" + measuredOr(plugins, u64Text(w.notRunning));
    return line;
}

std::string healthLineRackFaults(const RackWindow& w) {
    const bool plugins = w.pluginBlocks != 0;
    std::string line = "health 60s rack faults ch" + std::to_string(w.channel);
    line += ": plugin_ring_dropped_samples=" + measuredOr(plugins, u64Text(w.ringDroppedSamples));
    // Depends on bypass activity and not on plugin blocks, so a chain without plugins can still
    // report its clamps.
    line += " bypass_clamps=" + measuredOr(w.bypassActivity != 0, u64Text(w.bypassClamps));
    line += " plugin_exits=" + measuredOr(plugins, u64Text(w.exits));
    line += " plugin_short_run_blocks=" + measuredOr(plugins, u64Text(w.shortRun));
    // Sanitizing is likewise independent of plugins; its flag comes from chain passes or from the
    // count itself.
    line += " sanitized_samples=" + measuredOr(w.sanitizedMeasured, u64Text(w.sanitizedSamples));
    line += " plugin_layout_refused_blocks=" + measuredOr(plugins, u64Text(w.layoutRefused));
    return line;
}

std::string healthLinePersona(const PersonaWindow& w) {
    const bool ai = w.aiMeasured;
    // Block times need a finished measurement as well as an AI stage, so a stage that ran no block
    // shows its underruns but no times.
    const bool block = ai && w.blockMeasured;
    // The default of -1 means no block is running; 0.0 is a valid reading of one that has just
    // begun.
    const bool running = ai && w.blockRunningMs >= 0.0;
    std::string line = "health 60s persona ch" + std::to_string(w.channel);
    line += ": underruns=" + measuredOr(ai, u64Text(w.underruns));
    line += " underrun_frames=" + measuredOr(ai, u64Text(w.underrunFrames));
    line += " block_max_ms=" + measuredOr(block, healthFormat("%.1f", w.blockMaxMs));
    line += " block_mean_ms=" + measuredOr(block, healthFormat("%.1f", w.blockMeanMs));
    line += " blocks=" + measuredOr(block, u64Text(w.blocks));
    line += " catchup_drops=" + measuredOr(ai, u64Text(w.catchupDrops));
    line += " catchup_dropped_frames=" + measuredOr(ai, u64Text(w.catchupDroppedFrames));
    line += " output_dropped_frames=" + measuredOr(ai, u64Text(w.outputDroppedFrames));
    line += " input_dropped_frames=" + measuredOr(ai, u64Text(w.inputDroppedFrames));
    line += " block_running_ms=" + measuredOr(running, healthFormat("%.1f", w.blockRunningMs));
    // Applies to a persona stage without AI too, and is therefore not tied to the ai condition.
    line += " sanitized_samples=" + measuredOr(w.sanitizedMeasured, u64Text(w.sanitizedSamples));
    return line;
}
