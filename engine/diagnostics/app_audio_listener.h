#pragma once
// One cycle of the listener thread's watch on the virtual driver: a line for
// each source whose playing applications changed, the bus recording counts
// folded into the window peaks, and the stamps the drop watch copies.
// Owned by the listener thread, which creates, cycles and destroys it.
#include <cstdint>

#include "engine/devices/app_audio_sources.h"
#include "engine/diagnostics/app_audio_lines.h"
#include "engine/diagnostics/counter_table.h"
#include "engine/diagnostics/diagnostic_output.h"
#include "engine/diagnostics/stream_watch.h"

class AppAudioListener {
public:
    AppAudioListener();
    ~AppAudioListener();
    AppAudioListener(const AppAudioListener&) = delete;
    AppAudioListener& operator=(const AppAudioListener&) = delete;

    // steadyMs: read after the polls, so the stamps say when they finished.
    void cycle(CounterTable& table, StreamWatch& watch, const DiagnosticOutput& output, int64_t (*steadyMs)());

private:
    AppAudioSources* counts;
    AppAudioSources* names;
    AppAudioTexts lastTexts;
};
