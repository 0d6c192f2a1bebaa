#pragma once
// The listener's view of the virtual driver: which applications play into
// each of its six sources (a line whenever that changes) and how many record
// from each bus (folded into the health report's window peaks).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/diagnostics/window_peak_cell.h"

using AppAudioTexts = std::array<std::string, kEngineBuses>;

// "not measured", "playing nothing", or "playing " and the names in byte
// order, a name with several sessions once with " x" and their number.
std::string playingText(bool measured, const std::vector<std::string>& names);
// True with `out` set when source `index` now plays something other than
// what lastTexts holds; idle and unmeasured sources at start stay quiet.
bool appAudioStatusLine(AppAudioTexts& lastTexts, int index, bool measured, const std::vector<std::string>& names,
                        std::string& out);

using BusCells = std::array<WindowPeakCell, kEngineBuses>;
// One counts poll (-1: the bus was not measured, and its cells stay as they are).
void foldBusListenerCounts(BusCells& openCells, BusCells& capturingCells, BusCells& anyCells, const int32_t* open,
                           const int32_t* capturing, const int32_t* any);
