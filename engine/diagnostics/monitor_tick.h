#pragma once
// The diagnostics step of every level tick: drift excursions per channel, the
// stream events, the clock source when it changes, the bus-write fall-back
// note, and the mixer-state line at most every 2 seconds after a change.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/base/engine_shape.h"
#include "engine/base/event_snapshot.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"

class AudioEngine;

// What one tick reads from the engine without a lock.
struct MonitorReadings {
    std::array<float, kEngineChannels> driftPpm{};
    std::array<float, kEngineChannels> cushionError{};
    std::array<float, kEngineChannels> cushionTarget{};
    uint32_t busV2Fallbacks = 0;
};

MonitorReadings readMonitorReadings(const AudioEngine& engine);

// The mix thread's clock as copyMixStatus gives it.
struct MonitorClock {
    std::string source;
    std::string device;
    uint32_t tickFrames = 0;
};

// The server's side of the tick: the flag its sessions raise after a mixer
// change and the text of the mixer-state line. Without a text producer the
// line is not printed and the flag stays raised.
struct MonitorMixerState {
    std::atomic<bool>* changed = nullptr;
    std::function<std::string()> text;
};

void runMonitorTick(CounterTable& table, const EngineEventStore& events, const MonitorReadings& readings,
                    const MonitorClock& clock, MonitorMixerState& mixer, int64_t nowNs, const DiagnosticOutput& output);

// The drift lines' texts (without the "[vocari-engine] " tag).
std::string driftBeginText(int channel, const DriftBegin& begin);
std::string driftEndText(int channel, const DriftEnd& end);
// Empty when the source is empty.
std::string clockSourceLine(const std::string& source, const std::string& device, uint32_t tickFrames);
