#pragma once
// What the server's diagnostics keep between level ticks and listener polls
// for the life of the server: the event readers and their line list, the
// monitor tick's clock, drift trackers and notes, and the listener's window
// peaks per bus.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/asio_host_log.h"
#include "engine/base/engine_shape.h"
#include "engine/diagnostics/drift_excursion.h"
#include "engine/diagnostics/event_snapshot_reader.h"
#include "engine/diagnostics/health_report.h"
#include "engine/diagnostics/window_peak_cell.h"

// The readers of one capture channel's or render strip's three snapshots.
struct StreamEventReaders {
    SnapshotReader<EngineEventLog<2>> heals;
    SnapshotReader<EngineEventLog<4>> closes;
    SnapshotReader<EngineEventLog<24>> opens;
};

struct MonitorState {
    bool started = false;
    int64_t firstTickNs = 0;
    int64_t lastReportNs = 0;
    std::array<DriftTracker, kEngineChannels> drift{};
    bool clockPrinted = false;
    std::string clockSource;
    std::string clockDevice;
    uint32_t lastBusV2Fallbacks = 0;
    bool mixerStatePrinted = false;
    double lastMixerStateMs = 0;
};

struct CounterTable {
    std::array<StreamEventReaders, kEngineChannels> capture;
    std::array<StreamEventReaders, kEngineOutputs> render;
    SnapshotReader<EngineEventLog<3>> mixThread;
    SnapshotReader<AsioHostLog> asio;
    std::vector<EventLine> lines;  // emptied at the start of every poll

    MonitorState monitor;
    HealthReportState health;

    // Sessions on each bus's capture endpoint: open, capturing, any state.
    std::array<WindowPeakCell, kEngineBuses> busOpen;
    std::array<WindowPeakCell, kEngineBuses> busCapturing;
    std::array<WindowPeakCell, kEngineBuses> busAny;
};
