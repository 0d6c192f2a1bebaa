/*
 * Passes peaks between two threads by tagging each with its window's generation, so the reader can
 * tell which cell holds the window it closes.
 */
#include "engine/diagnostics/window_peak_cell.h"

namespace {
uint64_t pack(uint32_t generation, uint32_t peak) { return (uint64_t(generation) << 32) | peak; }
}  // namespace

void foldWindowPeak(WindowPeakCell& cell, uint32_t v) {
    for (;;) {
        const uint32_t g = cell.windowGeneration.load();
        if (g != cell.writerGeneration) {
            // The finished window goes to previous before current is overwritten, so its peak
            // stays readable throughout.
            cell.previous.exchange(pack(cell.writerGeneration, cell.writerPeak));
            cell.writerGeneration = g;
            cell.writerPeak = 0;
        }
        if (v > cell.writerPeak) cell.writerPeak = v;
        cell.current.exchange(pack(cell.writerGeneration, cell.writerPeak));
        // If the window closed during the fold, v is folded again and counts in the new window
        // too.
        if (cell.windowGeneration.load() == g) return;
    }
}

uint32_t takeWindowPeak(WindowPeakCell& cell) {
    const uint32_t r = cell.readerGeneration;
    cell.readerGeneration = r + 1;
    cell.windowGeneration.exchange(r + 1);
    const uint64_t current = cell.current.load();
    if (uint32_t(current >> 32) == r) return uint32_t(current);
    const uint64_t previous = cell.previous.load();
    if (uint32_t(previous >> 32) == r) return uint32_t(previous);
    return 0;
}
