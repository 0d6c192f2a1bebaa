#pragma once
// A VST3 plugin inside a worker child, run as one of the engine's own nodes:
// owns the JUCE plugin instance and adapts the engine's interleaved one- or
// two-channel blocks to the plugin's channel layout. process() runs on the
// child's audio thread; preparation and state calls on its main thread while
// the audio thread holds this node.
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <optional>

#include "engine/dsp/dsp_node.h"

namespace vocari {

class LocalPluginNode final : public DspNode {
public:
    static constexpr NodeType kType = 41;
    // The same delay line the engine's plugin node keeps: a bypassed or held
    // plugin passes its input delayed by the plugin's latency.
    static constexpr int kMaxLatency = 16384;

    // The instance must not be null.
    LocalPluginNode(uint32_t nodeId, std::unique_ptr<juce::AudioPluginInstance> instance, uint32_t block,
                    uint32_t channels, uint32_t sampleRate);
    ~LocalPluginNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    bool isReady() const override { return plugin != nullptr; }
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kMaxLatency; }
    int maxBlockFrames() const override { return static_cast<int>(chunkFrames); }

    // Prepares the plugin for a new size; false leaves the node passing dry.
    bool reprepare(uint32_t block, uint32_t channels, uint32_t sampleRate);
    // Hands the plugin a state (main thread); blocks meanwhile pass dry.
    void writeState(const void* data, int size);

    // While one lives, the plugin is busy with a call of the main thread:
    // blocks that arrive pass the aligned dry signal instead of waiting for
    // it, and a block already inside the plugin is waited out first.
    class PluginCall {
    public:
        explicit PluginCall(LocalPluginNode& node);
        ~PluginCall();
        PluginCall(const PluginCall&) = delete;
        PluginCall& operator=(const PluginCall&) = delete;

    private:
        LocalPluginNode& node;
    };

    juce::AudioPluginInstance* instance() const { return plugin.get(); }
    bool isPrepared() const { return refused == 0; }
    bool wasPreparedOnce() const { return preparedOnce; }
    bool pluginHasEditor() const { return hasEditor; }
    uint32_t mono() const { return refused ? 0 : monoFlags; }
    uint32_t preparedBlockFrames() const { return preparedBlock; }
    uint32_t preparedChannelCount() const { return preparedChannels; }
    uint64_t processCalls() const { return processCount.load(std::memory_order_relaxed); }
    // Blocks the plugin did not process (inactive, or busy with a call of
    // the main thread): each passed the aligned dry signal.
    uint64_t unprocessedCalls() const { return unprocessed.load(std::memory_order_relaxed); }

    std::atomic<bool> editorOpen{false};  // kept by the segment host's editor handling

private:
    bool initialPrepare(uint32_t block, uint32_t channels, uint32_t rate);
    bool prepareChild(uint32_t block, uint32_t channels, uint32_t rate);
    void recordLayout(uint32_t channels);
    void sizeBuffer(uint32_t channels, uint32_t frames);
    void queryHasEditor();
    void processChunk(float* interleaved, int frames, int channels);
    void markUnprocessed();
    // Reads the plugin's latency where nothing else uses the plugin: after a
    // preparation or a block. Others see the copy, whatever the plugin is doing.
    void takeLatency();

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    uint32_t bufferChannels = 0;
    uint32_t chunkFrames = 1;
    uint32_t preparedBlock = 0;
    uint32_t preparedChannels = 0;
    uint32_t lastGoodBlock = 0;
    uint32_t lastGoodChannels = 0;
    uint32_t pluginIns = 0;
    uint32_t pluginOuts = 0;
    uint32_t monoFlags = 0;
    bool preparedOnce = false;
    bool hasEditor = false;
    std::atomic<uint64_t> processCount{0};
    std::atomic<uint64_t> unprocessed{0};
    std::atomic<int> latency{0};
    std::atomic<bool> processing{false};      // the audio thread is inside process()
    std::atomic<bool> callInProgress{false};  // a PluginCall lives
};

}  // namespace vocari

// "file|uniqueid|deprecatedid|name" with both ids as 8 lower-case hex digits.
struct PluginRef {
    std::string file;
    uint32_t uniqueId = 0;
    uint32_t deprecatedUid = 0;
    std::string name;
};
std::optional<PluginRef> parsePluginRef(const std::string& text);
// A reference gives its description directly; any other text is a plugin file
// whose first plugin class is taken.
std::optional<juce::PluginDescription> pluginDescriptionFromRef(juce::VST3PluginFormat& format,
                                                                const std::string& text);
// FNV-1a of the plugin's state when two reads agree; 0 for no stable state.
uint64_t pluginStateDigest(juce::AudioPluginInstance& plugin);
