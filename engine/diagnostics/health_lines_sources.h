#pragma once
// Health report lines of what feeds a channel and what its chain does: the
// bus-source reads, the node chain with its plugin-hosted nodes, and the
// persona stage.
#include <cstdint>
#include <string>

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

struct RackWindow {
    uint32_t channel = 0;
    bool sanitizedMeasured = false;
    uint64_t pluginBlocks = 0;
    uint64_t unprocessed = 0;
    uint64_t late = 0;
    uint64_t parked = 0;
    uint64_t staleSamples = 0;
    uint64_t refused = 0;
    uint64_t notRunning = 0;
    uint64_t ringDroppedSamples = 0;
    uint64_t bypassActivity = 0;
    uint64_t bypassClamps = 0;
    uint64_t exits = 0;
    uint64_t shortRun = 0;
    uint64_t sanitizedSamples = 0;
    uint64_t layoutRefused = 0;
};

struct PersonaWindow {
    uint32_t channel = 0;
    bool aiMeasured = false;
    uint64_t underruns = 0;
    uint64_t underrunFrames = 0;
    bool blockMeasured = false;
    double blockMaxMs = 0;
    uint64_t blocks = 0;
    double blockMeanMs = 0;
    uint64_t catchupDrops = 0;
    uint64_t catchupDroppedFrames = 0;
    uint64_t outputDroppedFrames = 0;
    uint64_t inputDroppedFrames = 0;
    double blockRunningMs = -1.0;
    bool sanitizedMeasured = false;
    uint64_t sanitizedSamples = 0;
};

std::string healthLineSource(const SourceWindow& w);
std::string healthLineRack(const RackWindow& w);
std::string healthLineRackFaults(const RackWindow& w);
std::string healthLinePersona(const PersonaWindow& w);
