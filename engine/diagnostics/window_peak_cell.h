#pragma once
// The largest value one writer saw during one report window, handed to one
// reader without a lock. The writer keeps the window before its current one
// in `previous`, so a value written just as the reader closes a window is
// counted in that window, whichever side of the change it lands on.
#include <atomic>
#include <cstdint>

struct WindowPeakCell {
    std::atomic<uint32_t> windowGeneration{0};  // the reader's to move
    std::atomic<uint64_t> current{0};           // generation << 32 | peak
    std::atomic<uint64_t> previous{0};
    uint32_t writerGeneration = 0;  // writer only
    uint32_t writerPeak = 0;        // writer only
    uint32_t readerGeneration = 0;  // reader only
};

// Writer: raises the open window's peak to v (a count plus 1; 0 is "not measured").
void foldWindowPeak(WindowPeakCell& cell, uint32_t v);
// Reader: closes the window and returns its peak (0 when nothing was written in it).
uint32_t takeWindowPeak(WindowPeakCell& cell);
