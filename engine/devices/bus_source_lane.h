#pragma once
// A bus-source input's reading of its driver lane: where the next read
// starts, the chunk planned for the pass, and the drift state that steers the
// resampler so the channel's backlog holds still although the driver's clock
// and the mix clock differ. The device thread fills it at open; afterwards
// only the mix thread touches it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/drop_site_kind.h"
#include "engine/base/shared_counter.h"

#include "engine/dsp/primitives/polyphase_src.h"

// A bus source delivers to the mix in 10 ms periods.
constexpr uint32_t kBusSourceSetpointFrames = 480;

// The ring rate as a whole number of Hz; a rate that is not positive reads as the lane's 48000.
inline uint32_t laneRingRate(double rate) { return rate > 0.0 ? uint32_t(rate + 0.5) : 48000u; }

// The most frames one pass may append for a chunk of chunkFrames lane frames at the ring rate.
inline uint32_t busSourcePullCapacity(uint32_t chunkFrames, uint32_t rate) {
    const uint32_t m = uint32_t((uint64_t(chunkFrames) * 48000 + rate - 1) / rate);
    return m + m / 16 + 16;
}

struct BusDrift {
    double ratio = 1.0;
    double targetFrames = 0.0;
    float smoothedFill = 0.0f;
    bool seeded = false;
    uint32_t starveFrames = 0;
    double appliedRatio = 1.0;
};

struct BusSourceLane {
    uint32_t sourceIndex = 0;
    uint64_t lanePosition = 0;  // next lane byte to read
    bool laneAnchored = false;
    double ringRate = 48000.0;
    std::shared_ptr<PolyphaseSrc> resampler;
    uint32_t laneDelayFrames = 0;
    bool firstDelivery = false;
    uint64_t laneSkipFrames = 0;
    uint32_t laneChunkFrames = 0;  // lane frames read per pass, at the ring rate
    uint32_t lanePassFrames = 0;   // the pass block the chunk was planned for
    uint32_t laneStaged = 0;       // the device block it was planned for
    BusDrift busDrift;
};

// What the mix thread counts of a bus-source channel's lane reads, declared
// once for the source line, the levels totals and the drop watch.
enum SourceCounter : size_t {
    kSourceReadFails,     // READ_LANE requests the driver refused
    kSourceReseeds,       // reads the driver moved past audio it no longer held
    kSourceZeroAdvances,  // reads of a routed source that brought nothing new
    kSourcePartialReads,  // reads that ended inside a frame
    kSourceReads,
    kSourceDataReads,
    kSourceBytes,
    kSourceSkippedFrames,  // frames an anchoring passed over
    kSourceDataReadFails,  // of the read fails, those of regular reads (not of anchoring)
    kSourceCounterCount
};

enum SourceMeasure : uint8_t { kSourceReadMeasure, kSourceDataMeasure };

inline constexpr std::array<CounterSpec, kSourceCounterCount> kSourceCounterSpecs = [] {
    using namespace counter_rows;
    return std::array<CounterSpec, kSourceCounterCount>{{
        {"read_fails", M, T, kSourceReadMeasure, true, nullptr, int8_t(kDropInputLost)},
        {"reseeds", M, T, kSourceDataMeasure, true, "source_reseeds"},
        {"zero_advance_ticks", M, T, kSourceDataMeasure},
        {"partial_frame_reads", M, T, kSourceDataMeasure},
        {nullptr, M, T, kSourceReadMeasure},
        {nullptr, M, T, kSourceDataMeasure},
        {nullptr, M, T, kSourceDataMeasure},
        {nullptr, M, T, kSourceDataMeasure, false},
        {nullptr, M, T, kSourceDataMeasure, false, "driver_read_fails"},
    }};
}();

using SourceCounterBlock = CounterBlock<kSourceCounterSpecs>;

// A channel's lane counters and drift readouts, written by the mix thread.
struct BusSourceCounters {
    SourceCounterBlock counts;
    std::atomic<float> driftGapFrames{0.0f};
    std::atomic<float> driftCushionFrames{0.0f};
};
