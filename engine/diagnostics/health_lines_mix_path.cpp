#include "engine/diagnostics/health_lines_mix_path.h"

#include "engine/diagnostics/health_window.h"

std::string healthLineChannel(uint32_t channel, uint64_t samples, uint64_t prefaderOver, uint64_t faderOver) {
    const bool measured = samples != 0;
    return "health 60s channel ch" + std::to_string(channel) + ": samples=" + u64Text(samples) +
           " prefader_over_samples=" + measuredOr(measured, u64Text(prefaderOver)) +
           " prefader_over_pct=" + percentText(prefaderOver, samples) +
           " fader_over_samples=" + measuredOr(measured, u64Text(faderOver)) +
           " fader_over_pct=" + percentText(faderOver, samples);
}

std::string healthLineRoute(uint32_t channel, uint32_t strip, const RouteWindow& w) {
    std::string line = "health 60s route ch" + std::to_string(int32_t(channel)) + "->strip" +
                       std::to_string(int32_t(strip));
    appendCounterKeys(line, w);
    return line;
}

std::string healthLineHwStrip(const HwStripWindow& w) {
    std::string line = "health 60s hw strip" + std::to_string(int32_t(w.strip));
    line += ": padding_fail_skips=" + measuredOr(w.padding, u64Text(w.paddingFailSkips));
    line += " getbuffer_drops=" + measuredOr(w.getbuffer, u64Text(w.getBufferDrops));
    line += " clamp_drops=" + measuredOr(w.clamp, u64Text(w.clampDrops));
    line += " carry_max=" + measuredOr(w.clamp, u64Text(w.carryMax));
    line += " limiter_engaged_pct=" + percentText(w.limiterEngagedFrames, w.limiterFrames);
    line += " asio_out_underrun_frames=" + measuredOr(w.asioOut, u64Text(w.asioOutUnderrunFrames));
    line += " passthrough_drop_frames=" + measuredOr(w.passthrough, u64Text(w.passthroughDropFrames));
    line += " asio_driver_down_ticks=" + measuredOr(w.asioDriver, u64Text(w.asioDriverDownTicks));
    line += " device_dry_ticks=" + measuredOr(w.dry, u64Text(w.deviceDryTicks));
    line += " device_dry_frames=" + measuredOr(w.dry, u64Text(w.deviceDryFrames));
    line += " asio_out_discards=" + measuredOr(w.asioOut, u64Text(w.asioOutDiscards));
    line += " asio_out_discard_frames=" + measuredOr(w.asioOut, u64Text(w.asioOutDiscardFrames));
    line += " asio_out_no_room=" + measuredOr(w.asioOut, u64Text(w.asioOutNoRoom));
    line += " asio_out_zero_fills_per_min=" + measuredOr(w.asioOut, healthFormat("%.1f", w.asioOutZeroFillsPerMin));
    line += " asio_out_depth_max=" + measuredOr(w.asioOut, u64Text(w.asioOutDepthMax));
    return line;
}
