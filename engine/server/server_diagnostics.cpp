// The server's diagnostics steps on the level thread, and the engine-start
// stamp its constructor takes.
#include <chrono>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/health_report.h"
#include "engine/diagnostics/monitor_tick.h"
#include "engine/diagnostics/stream_events.h"
#include "engine/server/engine_server.h"
#include "engine/server/server_clock_ms.h"
#include "platform/win/clock.h"
#include "platform/win/fault.h"
#include "platform/win/processes.h"

namespace {
// FILETIME counts 100 ns from 1601; this many milliseconds lie before 1970.
constexpr int64_t kFiletimeEpochOffsetMs = 11644473600000LL;

uint64_t utcNowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}
}  // namespace

// Reads the UTC and steady clocks back to back, so the two stamps describe nearly the same moment,
// then adds the process's creation time. When GetProcessTimes fails, the zeroed FILETIME gives a
// negative creationMs, and the watch gets false with 0 instead of a wrapped unsigned value.
void stampServerEngineStart(StreamWatch& watch) {
    const uint64_t nowUtc = utcNowMs();
    const int64_t nowSteady = serverSteadyMs();
    FILETIME creation{}, exit{}, kernel{}, user{};
    const bool have = GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user) != FALSE;
    const int64_t ticks = int64_t((uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
    // Ten thousand 100 ns ticks make one millisecond: 116444736010000000 ticks become
    // 11644473601000 ms, which is 1000 ms after the start of 1970.
    const int64_t creationMs = ticks / 10000 - kFiletimeEpochOffsetMs;
    stampEngineStart(watch, nowUtc, nowSteady, have && creationMs > 0, creationMs > 0 ? uint64_t(creationMs) : 0);
}

void EngineServer::pollStreamEvents(bool print) {
    // Without an engine or a counter table there is nothing to read, so the call does nothing. The
    // leading :: below picks the free function; without it the name would find this method.
    if (!engine || !counterTable) return;
    ::pollStreamEvents(*engine->published.health.events, *counterTable, print, diagnosticOutput);
}

void EngineServer::monitorTick(const std::string& clockSource, const std::string& clockDevice, uint32_t tickFrames) {
    if (!engine || !counterTable) return;
    MonitorMixerState mixer{&mixerDirty, mixerStateText};
    // The performance counter, so a test on the manual counter holds the tick's clock still.
    const int64_t nowNs = qpcNow() * (1000000000 / kQpcFrequency);
    // The health areas are marked before the tick runs, and the report follows it. Tick and report
    // share one nowNs, so both judge the same instant.
    markHealthAreas(*engine, *counterTable);
    runMonitorTick(*counterTable, *engine->published.health.events, readMonitorReadings(*engine),
                   MonitorClock{clockSource, clockDevice, tickFrames}, mixer, nowNs, diagnosticOutput);
    reportHealthWhenDue(*engine, *counterTable, nowNs, diagnosticOutput);
}
