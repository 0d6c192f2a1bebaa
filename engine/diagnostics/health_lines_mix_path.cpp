/*
 * Formats the lines for a channel's overs, a route and a hardware strip. The channel line is built
 * key by key, while the other two write a heading and leave the keys to the shared counter table
 * behind their window type.
 */
#include "engine/diagnostics/health_lines_mix_path.h"

#include "engine/diagnostics/health_window.h"

std::string healthLineChannel(uint32_t channel, uint64_t samples, uint64_t prefaderOver, uint64_t faderOver) {
    // With no samples the over counts have nothing to refer to and are marked unmeasured.
    const bool measured = samples != 0;
    return "health 60s channel ch" + std::to_string(channel) + ": samples=" + u64Text(samples) +
           " prefader_over_samples=" + measuredOr(measured, u64Text(prefaderOver)) +
           " prefader_over_pct=" + percentText(prefaderOver, samples) +
           " fader_over_samples=" + measuredOr(measured, u64Text(faderOver)) +
           " fader_over_pct=" + percentText(faderOver, samples);
}

// The report passes an output index as the strip, so a route into a bus also appears as a strip,
// with a number from kEngineFirstBusOutput on.
std::string healthLineRoute(uint32_t channel, uint32_t strip, const RouteWindow& w) {
    std::string line = "health 60s route ch" + std::to_string(int32_t(channel)) + "->strip" +
                       std::to_string(int32_t(strip));
    appendCounterKeys(line, w);
    return line;
}

std::string healthLineHwStrip(uint32_t strip, const HwStripWindow& w) {
    std::string line = "health 60s hw strip" + std::to_string(int32_t(strip));
    appendCounterKeys(line, w);
    return line;
}
