/*
 * Writes the two lines of a captured channel: what its stream delivered and lost, and how its
 * device clock compared with system time. The flags in the window choose which keys carry a value,
 * so the caller must set them before healthLineCapture runs. Keys are written whether measured or
 * not, which keeps the line's layout constant.
 */
#include "engine/diagnostics/health_lines_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/diagnostics/health_window.h"

namespace {

// Bounds the figure to seven digits before rounding, so a tiny time span can't push llround out of
// range or overflow the text buffer.
constexpr double kPpmLimit = 9999999.0;

// How far the device clock ran ahead of the system clock, in parts per million.
std::string positionPpmText(const CaptureClockWindow& w) {
    // Without both a position and a time advance there is no ratio to form, and a zero time would
    // divide by zero.
    if (w.positionFrames == 0 || w.time100ns == 0) return "-";
    const double seconds = double(w.time100ns) * 0.0000001;
    // For example, 2880288 frames at 48000 Hz make 60.006 s; against 600000000 units of 100 ns,
    // which are 60 s, the result is +100.
    const double p = (double(w.positionFrames) / w.nominalRate) / seconds * 1000000.0 - 1000000.0;
    const long long rounded = std::llround(std::clamp(p, -kPpmLimit, kPpmLimit));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+lld", rounded);
    return buf;
}

}  // namespace

std::string healthLineCapture(const CaptureWindow& w) {
    // The minimum's sentinel speaks for the maximum too, whose starting value of 0 could not be
    // told from a real reading.
    const bool appended = w.appendedMin != kNoWindowSample;
    // Clipping needs both a non-loopback capture in the window and samples that were examined;
    // loopback alone never shows these keys.
    const bool clipped = w.nonLoopbackCapture && w.examinedSamples != 0;
    const bool drained = w.drainPriorityState != 0;
    std::string line = "health 60s capture ch" + std::to_string(w.channel);
    line += ": appended_min=" + healthCounterText(w.appendedMin, !appended);
    line += " appended_max=" + healthCounterText(w.appendedMax, !appended);
    line += " ring_fill_max=" + healthCounterText(w.ringFillMax, !w.drainCapture);
    line += " overrun_frames=" + measuredOr(w.drainCapture, u64Text(w.overrunFrames));
    line += " discontinuity_flags=" + measuredOr(w.deviceClock, u64Text(w.discontinuityPackets));
    line += " reprimes=" + measuredOr(w.drainedOrLoopback, u64Text(w.reprimes));
    line += " clipped_samples=" + measuredOr(clipped, u64Text(w.clippedSamples));
    line += " clipped_pct=" + measuredOr(clipped, percentText(w.clippedSamples, w.examinedSamples));
    line += " oversize_packet_frames=" + measuredOr(w.drainCapture, u64Text(w.oversizePacketFrames));
    // State 1 prints 0 and state 2 prints 1; state 0 means there was no drain thread to judge.
    line += " drain_mmcss_fallback=" + measuredOr(drained, w.drainPriorityState == 2 ? "1" : "0");
    line += " asio_ring_drop_frames=" + measuredOr(w.asioInput, u64Text(w.asioRingDropFrames));
    line += " asio_pair_skew_frames=" + measuredOr(w.asioPairMeasured, u64Text(w.asioPairSkewFrames));
    line += " asio_pair_offset_max=" + healthCounterText(w.asioPairOffsetMax, !w.asioPairMeasured);
    return line;
}

std::string healthLineCaptureClock(const CaptureClockWindow& w) {
    const bool packets = w.packets != 0;
    std::string line = "health 60s capture clock ch" + std::to_string(w.channel);
    line += ": packets=" + u64Text(w.packets);
    line += " position_ppm=" + positionPpmText(w);
    line += " gaps=" + measuredOr(packets, u64Text(w.gaps));
    line += " overlaps=" + measuredOr(packets, u64Text(w.overlaps));
    // Needs no separate gate, as the packet count is itself the total of the share.
    line += " discontinuity_pct=" + percentText(w.discontinuityPackets, w.packets);
    return line;
}
