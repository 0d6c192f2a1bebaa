#pragma once
// The base of every effect node: the virtual operations through which the
// engine, the voice catalog and the plugin host talk to a node, and the base
// state that node running (node_runner.h) keeps in every node.
//
// Writing a node class: override process() and type(); override
// maxLatencySamples() when the node delays its output (the factory then sizes
// the bypass/lock delay ring) and latencySamples() for the delay in force;
// allocate everything in the constructor or prepare(). process() runs on the
// mix thread: it must not allocate, lock, print or throw. Run nodes through
// runDspNode, never by calling process() directly.
#include <cstdint>
#include <vector>

#include "engine/dsp/host_counters.h"
#include "engine/dsp/lock_switch.h"
#include "engine/dsp/node_telemetry.h"
#include "engine/dsp/node_type.h"

class PluginProcessLink;

class DspNode {
public:
    static constexpr int kDefaultMaxBlockFrames = 8192;

    explicit DspNode(uint32_t nodeId);
    DspNode(const DspNode&) = delete;
    DspNode& operator=(const DspNode&) = delete;

    // The operations, in the order of their slots.
    virtual ~DspNode();
    // Works in place on frames x channels interleaved floats. Real-time.
    virtual void process(float* interleaved, int frames, int channels, int sampleRate) = 0;
    // Clamps to the class's ParamSpec table; an index outside it is ignored.
    virtual void setParameter(int index, float value);
    virtual NodeType type() const = 0;
    // Writes nodeId, type and the class's own fields; false for no telemetry.
    virtual bool snapshotTelemetry(NodeTelemetry& out);
    virtual int readHostedTelemetry(NodeTelemetry* out, int capacity);
    virtual uint64_t hostedBypassDelayShortCount() const;
    virtual void collectHostCounters(HostCounters& stats);
    virtual void setBand(int bandId, int bandType, float frequency, float gainDb, float Q);
    virtual void removeBand(int bandId);
    virtual void retainBands(const int* ids, int count);
    virtual void setBandParam(int bandId, int which, float value);
    virtual void setBandEnabled(int bandId, bool enabled);
    virtual void setMonitorMode(int mode);
    virtual bool isReady() const;
    virtual int sidechainSource() const;  // channel 0..6 keying this node, or -1
    virtual void feedSidechain(const float* ring, int ringLength, int writeIndex);
    virtual bool runsAfterPersona() const;
    virtual int latencySamples(int sampleRate) const;  // delay in force now, in frames
    virtual void attachHost(PluginProcessLink* link);  // not owned; null detaches
    virtual void setEditorVisible(bool visible);
    virtual int reportedLatencySamples(int sampleRate) const;  // what the engine sums for alignment
    virtual int maxLatencySamples() const;                     // sizes the delay ring
    virtual int maxBlockFrames() const;  // outside 1..8191 means 8192
    // (Re)allocates rate-dependent state. The factory calls it once with 48000.
    virtual void prepare(int sampleRate);
    // Forgets what the node has heard (delay lines, filter and envelope
    // histories, LFO phases) and snaps its glides to their targets, keeping
    // the parameters and the allocation. Real-time; a stateless node has
    // nothing to forget.
    virtual void reset();

    // Base state, written by node running and read by the engine.
    uint64_t rejectedSamples = 0;  // replaced by the class's own output guard
    uint32_t nodeId;
    uint8_t bypassed = 0;
    uint8_t held = 0;     // set by the segment child: not processed, aligned dry out
    uint8_t refused = 0;  // like held, counted in refusedBlocks
    uint64_t refusedBlocks = 0;
    uint32_t sampleRate = 0;    // the prepared rate; 0 until prepared
    uint8_t dryFallback = 0;    // the class may ask for the aligned dry signal
    uint8_t dryRequested = 0;   // set by process() to pass the aligned dry chunk
    uint8_t passedDry = 0;      // the last run passed dry at the node's request
    std::vector<float> dryRing;     // stereo input ring, 2 x maxLatencySamples()
    std::vector<float> alignedDry;  // 8192 stereo frames of latency-aligned input
    LockSwitch lockSwitch;
    uint32_t ringPos = 0;
    uint64_t shortDelayChunks = 0;  // chunks whose latency exceeded the ring
    uint64_t shortDelaySeen = 0;
    uint8_t bypassInForce = 0;      // the bypass switch the node last ran with
    uint64_t bypassSwitches = 0;    // runs that took up a changed bypass switch
    uint64_t bypassSwitchesSeen = 0;  // the engine's copies at its last reading
    uint64_t rejectedSeen = 0;
    uint64_t scrubbedSamples = 0;   // zeroed by the output scrub
    uint64_t scrubbedSeen = 0;
    NodeTelemetry telemetryCache;
    uint8_t telemetryCacheValid = 0;
};
