/*
 * Polls the virtual driver through two separate objects, one for playing names and one for session
 * counts. A cycle prints the changed sources, folds the counts into the table's peaks, then stores
 * the present recording state and its times in the stream watch.
 */
#include "engine/diagnostics/app_audio_listener.h"

#include <algorithm>

AppAudioListener::AppAudioListener()
    : counts(AppAudioSources::create()), names(AppAudioSources::createWithNames()) {}

AppAudioListener::~AppAudioListener() {
    // The object created with names has its own destroy call, so the two must not be swapped.
    AppAudioSources::destroyWithNames(names);
    AppAudioSources::destroy(counts);
}

void AppAudioListener::cycle(CounterTable& table, StreamWatch& watch, const DiagnosticOutput& output,
                             int64_t (*steadyMs)()) {
    SourceNames playing;
    std::array<bool, 6> measured{};
    AppAudioSources::pollNames(names, &playing, &measured);
    for (int s = 0; s < int(kEngineBuses); ++s) {
        std::string line;
        if (appAudioStatusLine(lastTexts, s, measured[size_t(s)], playing[size_t(s)], line))
            output.out("[vocari-engine] " + line);
    }

    int32_t open[6], capturing[6], any[6];
    AppAudioSources::pollCounts(counts, open, capturing, any);
    foldBusListenerCounts(table.busOpen, table.busCapturing, table.busAny, open, capturing, any);

    const int64_t now = steadyMs();
    for (size_t b = 0; b < kEngineBuses; ++b) {
        // An unmeasured bus is published as -1, which keeps it apart from 0, where nobody records.
        const int32_t capturingNow = open[b] < 0 ? -1 : std::max(capturing[b], 0);
        watch.busCapturing[b].store(capturingNow, std::memory_order_relaxed);
        // The time moves only while something records, so it outlasts idle and unmeasured polls.
        if (capturingNow > 0) watch.busLastCapturingMs[b].store(now, std::memory_order_relaxed);
    }
    watch.listenerPolledMs.store(now, std::memory_order_relaxed);
}
