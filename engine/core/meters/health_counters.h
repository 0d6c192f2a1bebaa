#pragma once
// The engine's cumulative counters, grouped by the 60-second health report's
// areas and named after their keys (rates and window extremes are the report's),
// and the store of published event logs.
#include <array>
#include <cstdint>
#include <memory>

#include "engine/base/engine_shape.h"
#include "engine/base/event_snapshot.h"
#include "engine/base/mirrored_counter.h"
#include "engine/core/meters/window_stat.h"
#include "engine/core/channels/capture_counters.h"
#include "engine/core/channels/catch_up_counters.h"
#include "engine/core/channels/rack_counters.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/core/routes/route_counters.h"
#include "engine/core/routes/route_index.h"

// "health 60s clock: "; written by the mix thread.
struct ClockHealth {
    MirroredCounter ticks;
    MirroredCounter skips;
    MirroredCounter skippedFrames;
    MirroredCounter clockGlitches;
    MirroredCounter tickCeilingHits;
    MirroredCounter asioTicks;
    WindowStat wakeLateMaxUs;
    WindowStat wakeAbsorbedMaxUs;
};

// "health 60s mix: "; written by the mix thread.
struct MixHealth {
    MirroredCounter ticks;
    MirroredCounter bodyOver10ms;
    MirroredCounter heals;
    MirroredCounter asioClockTimeouts;
    MirroredCounter telemetryDrops;
    MirroredCounter commandLockMisses;
    MirroredCounter statusPublishMisses;
    WindowStat bodyMaxUs;
    WindowStat cmdDrainMaxUs;
    WindowStat healMaxUs;
};

// "health 60s capture ch"; written by the capture streams and strip input.
struct CaptureHealth {
    MirroredCounter overrunFrames;
    MirroredCounter discontinuityFlags;
    MirroredCounter clippedSamples;
    MirroredCounter oversizePacketFrames;
    MirroredCounter asioRingDropFrames;
    MirroredCounter asioPairSkewFrames;
    MirroredCounter appendedSamples;
    WindowStat ringFillMax;  // frames waiting in a drained capture's ring
    MirroredCounter asioPairReads;
    WindowStat asioPairOffsetMax;  // frames the pair's sides stand apart
};

// "health 60s capture clock ch"; measured by the capture drain or, for a
// capture it reads itself, the mix thread, and published by the mix thread.
struct CaptureClockHealth {
    MirroredCounter packets;
    MirroredCounter discontinuityPackets;
    MirroredCounter gaps;
    MirroredCounter overlaps;
    MirroredCounter positionFrames;  // device position advanced, in frames
    MirroredCounter time100ns;       // performance counter advanced over the same packets
};

// "health 60s bus "; written by the bus writes.
struct BusHealth {
    MirroredCounter writeFails;
    MirroredCounter listeners;
    MirroredCounter listenersCapturing;
    MirroredCounter listenersAny;
    MirroredCounter v2Ok;
    MirroredCounter notOk;
    MirroredCounter lastOutcome;
    MirroredCounter aheadOfHorizon;
    MirroredCounter v2IoFails;
    MirroredCounter stampedOk;
    MirroredCounter dueNotApplied;
    MirroredCounter dueSplice;
    MirroredCounter lateDropBytes;
    MirroredCounter dueErrorBytesLast;
    MirroredCounter aheadDropBytes;
    MirroredCounter gapBytes;
    MirroredCounter reanchors;
    MirroredCounter framesWritten;
    MirroredCounter v2Attempts;
    MirroredCounter dueApplied;
    MirroredCounter v2Late;
    MirroredCounter limiterSamples;        // samples the bus's output limiter processed
    MirroredCounter limiterShapedSamples;  // of those, the ones it shaped
    WindowStat writeMaxUs;
    WindowStat wakeToWriteMaxUs;
    WindowStat chunkAgeMaxUs;
};

// "health 60s channel ch"; written by the strips.
struct ChannelHealth {
    MirroredCounter samples;
    MirroredCounter prefaderOverSamples;
    MirroredCounter faderOverSamples;
    // A route's wait for its source, by what the source did that pass: a
    // block was there in a pass longer than it, nothing came, or some came.
    MirroredCounter resyncsBlockReady;
    MirroredCounter resyncsSourceSilent;
    MirroredCounter resyncsSourceDelivering;
};

// "health 60s asio: "; written by the ASIO host and ASIO clock.
struct AsioHealth {
    MirroredCounter bufferSwitches;
    MirroredCounter oversizePeriodSwitches;
    MirroredCounter resets;
    MirroredCounter restartFails;
    MirroredCounter resetRequests;
    MirroredCounter rateChanges;
    MirroredCounter resyncRequests;
    MirroredCounter latencyChanges;
    MirroredCounter undecodedOutputFrames;
    MirroredCounter folds;
    MirroredCounter standTrimsDwell;
    MirroredCounter standTrimsCap;
    MirroredCounter standTrimFrames;
    MirroredCounter gateOpen;
    MirroredCounter gateInFlight;
    MirroredCounter gateOwed;
    MirroredCounter gateBehind;
    MirroredCounter staleWakes;
    MirroredCounter switchOverlaps;  // passes begun while the switch the previous pass saw entering still ran
};

struct HealthCounters {
    static constexpr size_t kChannels = size_t(kEngineChannels);
    static constexpr size_t kBuses = size_t(kEngineBuses);
    static constexpr size_t kHwStrips = 6;

    HealthCounters() : events(std::make_unique<EngineEventStore>()) {}

    ClockHealth clock;
    MixHealth mix;
    RouteArray<RouteCounterBlock> routes;
    std::array<CaptureHealth, kChannels> capture;
    std::array<CaptureCounterBlock, kChannels> captureIntake;
    std::array<CatchUpCounterBlock, kChannels> catchUp;
    std::array<CaptureClockHealth, kChannels> captureClock;
    std::array<BusHealth, kBuses> bus;
    std::array<OutputCounterBlock, kEngineOutputs> outputs;
    std::array<ChannelHealth, kChannels> channel;
    AsioHealth asio;
    std::array<RackCounterBlock, kChannels> rack;

    // Raised by the health report each time it builds a report; the mix
    // thread publishes its closed windows when it sees it move.
    std::atomic<uint32_t> windowGeneration{0};

    std::unique_ptr<EngineEventStore> events;  // every snapshot zeroed
};
