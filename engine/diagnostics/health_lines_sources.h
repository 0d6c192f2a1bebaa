#pragma once
// Health report lines of what feeds a channel and what its chain does: the
// bus-source reads, the node chain with its plugin-hosted nodes, and the
// persona stage.
#include <cstdint>
#include <string>

#include "engine/diagnostics/health_readings.h"

struct SourceWindow {
    uint32_t channel = 0;
    bool readMeasured = false;
    bool dataMeasured = false;
    uint64_t readFails = 0;
    uint64_t reseeds = 0;
    double bytesPerSecond = 0;
    uint64_t zeroAdvanceTicks = 0;
    uint64_t partialFrameReads = 0;
};

struct RackWindow : RackCounts {
    uint32_t channel = 0;
    bool sanitizedMeasured = false;
    uint64_t bypassActivity = 0;
};

struct PersonaWindow : PersonaCounts {
    uint32_t channel = 0;
    bool aiMeasured = false;
    bool blockMeasured = false;
    double blockMaxMs = 0;
    double blockMeanMs = 0;
    bool sanitizedMeasured = false;
};

std::string healthLineSource(const SourceWindow& w);
std::string healthLineRack(const RackWindow& w);
std::string healthLineRackFaults(const RackWindow& w);
std::string healthLinePersona(const PersonaWindow& w);
