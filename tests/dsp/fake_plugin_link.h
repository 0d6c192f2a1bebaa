/*
 * Lets a test script the plugin link that a hosted node talks to, using plain public fields. Each
 * process() call counts a block as offered and then as either served or dry, depending on `serve`.
 * The getters answer from the fields but are gated: `header` covers latencies, editor flags and
 * words, and `segmentArea` covers segment telemetry and counts. Clearing one of these flags
 * therefore silences its whole group, whatever the fields hold.
 */
#pragma once
// A plugin link without a child: the tests set its counters, header words and
// answers directly, and its process() stands for a child that adds 10.
#include <map>

#include "engine/dsp/node_telemetry.h"
#include "engine/dsp/hosted/plugin_process_link.h"

class FakePluginLink : public PluginProcessLink {
public:
    void process(float* block, int frames, int channels) override {
        // The block counters belong to the base class, so a test can preset them before attaching
        // the link.
        ++offeredBlocks;
        if (!serve) {
            ++dryBlocks;
            return;
        }
        ++servedBlocks;
        // The samples are interleaved, so one loop covers all channels; an input of 0.5 becomes
        // 10.5.
        for (int k = 0; k < frames * channels; ++k) block[k] += 10.0f;
    }
    bool hasHeader() const override { return header; }
    bool hasSegmentArea() const override { return segmentArea; }
    bool isLoaded() const override { return header && loaded; }
    int latencySamples() const override { return header ? latency : 0; }
    int reportedLatency() const override { return header ? childLatency : 0; }
    bool loadTimedOut() const override { return timedOut; }
    bool headerFlagA() const override { return header && editorRequested; }
    bool headerFlagB() const override { return header && hasEditor; }
    void setHeaderFlag(bool visible) override {
        if (header) editorRequested = visible;
    }
    uint32_t headerWord(int offset) const override {
        if (!header) return 0;
        auto it = words.find(offset);
        // A word the test never set reads 0, the same as with no header.
        return it == words.end() ? 0 : it->second;
    }
    int segmentTelemetry(NodeTelemetry* out, int capacity) override {
        if (!segmentArea || !out || capacity < 1) return 0;
        // The smaller of the two limits wins: 40 published records and a capacity of 8 give 8.
        const int n = capacity < published ? capacity : published;
        for (int i = 0; i < n; ++i) {
            // Resetting the record first keeps stale caller data out; ids then count up from 100.
            out[i] = NodeTelemetry();
            out[i].nodeId = uint32_t(100 + i);
        }
        return n;
    }
    uint64_t segmentShortDelayCount() const override { return segmentArea ? shortDelayTotal : 0; }
    uint32_t segmentCount() const override { return segmentArea ? built : 0; }

    bool serve = true;
    bool header = true;
    bool segmentArea = false;
    bool loaded = true;
    bool timedOut = false;
    bool editorRequested = false;
    bool hasEditor = false;
    int latency = 0;
    int childLatency = 0;
    int published = 0;
    uint64_t shortDelayTotal = 0;
    uint32_t built = 0;
    std::map<int, uint32_t> words;
};
