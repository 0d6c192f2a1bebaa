#pragma once
// What the mix thread counts for each output it writes itself, on the WASAPI
// render path or the ASIO output path: the one declaration the hardware strip
// report line and the drop watch's output drops are read from.
#include <array>

#include "engine/base/shared_counter.h"
#include "engine/base/drop_site_kind.h"

enum OutputCounter : size_t {
    kOutPaddingFailSkips,     // passes that wrote nothing: padding refused, or an ASIO write discarded or short of room
    kOutGetBufferDrops,       // passes whose frames the device refused a buffer for
    kOutClampDrops,           // frames the carry path could neither write nor keep
    kOutCarryMax,             // frames kept for the next pass
    kOutLimiterEngagedSamples,  // samples the output's soft clipper shaped
    kOutAsioUnderrunFrames,   // frames the driver's reading overtook the pair's rings by
    kOutPassthroughDropFrames,  // frames of the direct path beyond the device's free space
    kOutAsioDriverDownTicks,  // passes without a flowing ASIO master
    kOutDeviceDryTicks,       // passes that found the device's buffer empty
    kOutDeviceDryFrames,      // frames it played without data since the write before
    kOutAsioDiscards,         // ASIO writes the ring check refused
    kOutAsioDiscardFrames,
    kOutAsioNoRoom,           // ASIO writes short of room in the driver's rings
    kOutAsioZeroFills,        // ASIO writes that found the driver had played zeros since the last
    kOutAsioDepthMax,         // the deepest queue the pair's rings were allowed
    kOutLimiterSamples,       // samples through the output's soft clipper
    kOutDeviceLongDryTicks,   // dry passes that played at least a device period without data
    kOutResyncDropFrames,     // carried frames a clock skip flushed
    kOutStripWrites,
    kOutGetBufferCalls,
    kOutClampWrites,
    kOutPassthroughWrites,
    kOutAsioWrites,
    kOutDryChecks,
    kOutCounterCount
};

// The strip path whose use makes its keys measurements rather than "-".
enum OutputMeasure : uint8_t {
    kOutPaddingMeasure,
    kOutGetBufferMeasure,
    kOutClampMeasure,
    kOutPassthroughMeasure,
    kOutAsioMeasure,
    kOutAsioDriverMeasure,
    kOutDryMeasure,
    kOutLimiterMeasure
};

// In the hardware strip line's key order. The clipper counts samples, not
// frames: the engaged share is the same.
inline constexpr std::array<CounterSpec, kOutCounterCount> kOutputCounterSpecs = [] {
    using namespace counter_rows;
    constexpr int8_t kDrop = int8_t(kDropOutputDrop);
    constexpr auto kMax = CounterKind::windowMax;
    constexpr auto kNone = kNoDropKind;
    return std::array<CounterSpec, kOutCounterCount>{{
        {"padding_fail_skips", M, T, kOutPaddingMeasure, true, nullptr, kDrop},
        {"getbuffer_drops", M, T, kOutGetBufferMeasure, true, nullptr, kDrop},
        {"clamp_drops", M, T, kOutClampMeasure, true, nullptr, kDrop},
        {"carry_max", M, kMax, kOutClampMeasure},
        {"limiter_engaged_pct", M, T, kOutLimiterMeasure, false, nullptr, kNone, KeyForm::shareOf, kOutLimiterSamples},
        {"asio_out_underrun_frames", M, T, kOutAsioMeasure},
        {"passthrough_drop_frames", M, T, kOutPassthroughMeasure},
        {"asio_driver_down_ticks", M, T, kOutAsioDriverMeasure},
        {"device_dry_ticks", M, T, kOutDryMeasure},
        {"device_dry_frames", M, T, kOutDryMeasure},
        {"asio_out_discards", M, T, kOutAsioMeasure, false},
        {"asio_out_discard_frames", M, T, kOutAsioMeasure, false},
        {"asio_out_no_room", M, T, kOutAsioMeasure, false},
        {"asio_out_zero_fills_per_min", M, T, kOutAsioMeasure, false, nullptr, kDrop, KeyForm::perMinute},
        {"asio_out_depth_max", M, kMax, kOutAsioMeasure},
        {nullptr, M, T, kOutLimiterMeasure},
        {nullptr, M, T, kOutDryMeasure, false},
        {nullptr, M, T, kOutClampMeasure, false},
        {nullptr, M, T, kOutPaddingMeasure},
        {nullptr, M, T, kOutGetBufferMeasure},
        {nullptr, M, T, kOutClampMeasure},
        {nullptr, M, T, kOutPassthroughMeasure},
        {nullptr, M, T, kOutAsioMeasure},
        {nullptr, M, T, kOutDryMeasure},
    }};
}();

using OutputCounterBlock = CounterBlock<kOutputCounterSpecs>;
using OutputCounterValues = CounterValues<kOutCounterCount>;
