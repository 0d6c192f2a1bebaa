/*
 * Turns one poll of the virtual driver into text and peaks. A source's names are sorted and
 * grouped into one text, which is compared with the text remembered for that source, so a line
 * comes out only on a change. The bus counts go into the window peak cells.
 */
#include "engine/diagnostics/app_audio_lines.h"

#include <algorithm>

#include "engine/base/console_line.h"

namespace {
constexpr const char* kSourceNames[kEngineBuses] = {"Desktop", "Communications", "Cable", "Cable 2", "Cable 3", "Cable 4"};
}  // namespace

std::string playingText(bool measured, const std::vector<std::string>& names) {
    if (!measured) return "not measured";
    if (names.empty()) return "playing nothing";
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::string text = "playing ";
    // Equal names are adjacent after the sort, so each run from i to j becomes one entry: b, a, b
    // gives "a, b x2".
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        if (i > 0) text += ", ";
        // The names are the playing programs' own: each stays inside the line.
        text += echoed(sorted[i]);
        if (j - i > 1) text += " x" + std::to_string(j - i);
        i = j;
    }
    return text;
}

bool appAudioStatusLine(AppAudioTexts& lastTexts, int index, bool measured, const std::vector<std::string>& names,
                        std::string& out) {
    if (index < 0 || index >= int(kEngineBuses)) return false;
    std::string text = playingText(measured, names);
    std::string& last = lastTexts[size_t(index)];
    // Only a source with nothing remembered starts quietly; the same idle text after real playback
    // is a change and gives a line.
    const bool quietStart = last.empty() && (text == "playing nothing" || text == "not measured");
    if (text == last || quietStart) {
        last = std::move(text);
        return false;
    }
    last = text;
    out = "app audio: " + std::string(kSourceNames[index]) + " (source " + std::to_string(index) + ") " + text;
    return true;
}

void foldBusListenerCounts(BusCells& openCells, BusCells& capturingCells, BusCells& anyCells, const int32_t* open,
                           const int32_t* capturing, const int32_t* any) {
    for (size_t b = 0; b < kEngineBuses; ++b) {
        // The open count alone decides whether a bus was measured; after that, a negative
        // capturing or any count is folded as 0.
        if (open[b] < 0) continue;
        // A peak is the count plus 1, so 0 stays "not measured".
        foldWindowPeak(openCells[b], uint32_t(open[b]) + 1);
        foldWindowPeak(capturingCells[b], uint32_t(std::max(capturing[b], 0)) + 1);
        foldWindowPeak(anyCells[b], uint32_t(std::max(any[b], 0)) + 1);
    }
}
