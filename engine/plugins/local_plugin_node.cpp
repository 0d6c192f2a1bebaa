/*
 * Runs a JUCE plugin instance on interleaved blocks, and turns text references into the
 * descriptions needed to load one. Each block is split into channels in a scratch buffer, handed
 * to the plugin in chunks no longer than its prepared size, and interleaved back over the input.
 * Preparation changes that buffer and chunk size, so it must not overlap with processing:
 * PluginCall on the main thread and process() keep apart through two atomic flags, and the audio
 * side gives way by leaving its block dry. Latency and the call counters are atomics, so other
 * threads can read them without touching the plugin.
 */
#include "engine/plugins/local_plugin_node.h"

#include <thread>

#include "engine/plugins/plugin_state_digest.h"

#include <algorithm>
#include <vector>

namespace {
// A system reset, which no plugin's event output turns into: the hosting
// framework empties the MIDI buffer whenever the plugin really processed a
// call, and leaves it alone when it skipped the call (the plugin inactive).
constexpr juce::uint8 kUnprocessedMark = 0xFF;
}  // namespace

namespace vocari {

LocalPluginNode::LocalPluginNode(uint32_t id, std::unique_ptr<juce::AudioPluginInstance> instance, uint32_t block,
                                 uint32_t channels, uint32_t rate)
    : DspNode(id), plugin(std::move(instance)) {
    dryFallback = 1;
    sampleRate = rate;
    midi.ensureSize(64);  // room for the mark below, so processing never allocates
    initialPrepare(block, channels, rate);
    // Needed for a block or channel count of 0, where prepareChild(), which also takes the
    // latency, is not run.
    takeLatency();
    queryHasEditor();
}

LocalPluginNode::~LocalPluginNode() = default;

void LocalPluginNode::sizeBuffer(uint32_t channels, uint32_t frames) {
    if (buffer.getNumChannels() == static_cast<int>(channels) && buffer.getNumSamples() == static_cast<int>(frames))
        return;
    buffer.setSize(static_cast<int>(channels), static_cast<int>(frames));
    buffer.clear();
}

void LocalPluginNode::recordLayout(uint32_t channels) {
    pluginIns = static_cast<uint32_t>(std::max(0, plugin->getTotalNumInputChannels()));
    pluginOuts = static_cast<uint32_t>(std::max(0, plugin->getTotalNumOutputChannels()));
    // Value 1 marks stereo mixed down to a single plugin input, value 2 a single plugin output
    // copied to both sides; a plugin with one of each gives 3 on stereo.
    monoFlags = 0;
    if (channels == 2 && pluginIns == 1) monoFlags |= 1u;
    if (channels == 2 && pluginOuts == 1) monoFlags |= 2u;
}

bool LocalPluginNode::initialPrepare(uint32_t block, uint32_t channels, uint32_t rate) {
    bufferChannels = std::max({channels, pluginIns, pluginOuts, 1u});
    // At least 1, because process() advances by this value and a step of 0 would never end its
    // loop.
    chunkFrames = std::max(1u, block);
    sizeBuffer(bufferChannels, chunkFrames);
    lastGoodBlock = lastGoodChannels = 0;
    if (block >= 1 && channels >= 1 && prepareChild(block, channels, rate)) {
        preparedBlock = block;
        preparedChannels = channels;
        preparedOnce = true;
        refused = 0;
        return true;
    }
    recordLayout(channels);
    refused = 1;
    return false;
}

// Only an exception counts as a refusal: a plugin that keeps another channel layout is accepted,
// and processChunk() adapts to it. The buffer and chunk size change here, so the audio thread must
// be kept out by a PluginCall or by the node not being in use yet.
bool LocalPluginNode::prepareChild(uint32_t block, uint32_t channels, uint32_t rate) {
    try {
        plugin->releaseResources();
        plugin->setPlayConfigDetails(static_cast<int>(channels), static_cast<int>(channels), rate,
                                     static_cast<int>(block));
        // Counted before and after prepareToPlay(), since a plugin may change its channels inside
        // it. The buffer takes the widest count: 2 asked for, 2 inputs before and 4 after give 4
        // channels.
        const uint32_t insBefore = static_cast<uint32_t>(std::max(0, plugin->getTotalNumInputChannels()));
        const uint32_t outsBefore = static_cast<uint32_t>(std::max(0, plugin->getTotalNumOutputChannels()));
        plugin->prepareToPlay(rate, static_cast<int>(block));
        recordLayout(channels);
        bufferChannels = std::max({channels, insBefore, outsBefore, pluginIns, pluginOuts});
        chunkFrames = block;
        sizeBuffer(bufferChannels, chunkFrames);
        lastGoodBlock = block;
        lastGoodChannels = channels;
        takeLatency();
        return true;
    } catch (...) {
        recordLayout(channels);
        takeLatency();
        return false;
    }
}

bool LocalPluginNode::reprepare(uint32_t block, uint32_t channels, uint32_t rate) {
    if (!plugin || block < 1 || channels < 1) return false;
    if (!refused && preparedBlock == block && preparedChannels == channels) return true;
    PluginCall call(*this);
    bool ok = prepareChild(block, channels, rate);
    if (!ok) {
        // With 512 frames in force and 1024 refused, the plugin is prepared for 512 again but this
        // still returns false. The prepared size stays 0, so a later order for 512 is carried out
        // afresh instead of being taken as already done.
        preparedBlock = preparedChannels = 0;
        const uint32_t goodBlock = lastGoodBlock, goodChannels = lastGoodChannels;
        // The plugin goes back to the last size it accepted, but the node
        // stays dry unless that size is the one asked for.
        if (goodBlock != 0 && prepareChild(goodBlock, goodChannels, rate))
            ok = goodBlock == block && goodChannels == channels;
    }
    if (!ok) {
        refused = 1;
        return false;
    }
    preparedBlock = block;
    preparedChannels = channels;
    preparedOnce = true;
    refused = 0;
    return true;
}

void LocalPluginNode::queryHasEditor() {
    try {
        hasEditor = plugin->hasEditor();
    } catch (...) {
        hasEditor = false;
    }
}

int LocalPluginNode::latencySamples(int) const { return latency.load(std::memory_order_relaxed); }

void LocalPluginNode::takeLatency() {
    // A plugin without outputs leaves the signal as it came, so it counts as having no delay.
    const bool outputs = plugin && plugin->getTotalNumOutputChannels() >= 1;
    latency.store(outputs ? std::max(0, plugin->getLatencySamples()) : 0, std::memory_order_relaxed);
}

void LocalPluginNode::process(float* interleaved, int frames, int channels, int) {
    if (!plugin || frames < 1 || channels < 1 || channels > static_cast<int>(bufferChannels)) return;
    // Entering first and then looking for a call pairs with PluginCall, which
    // marks the call first and then waits out a block already inside: the
    // two never run at once and this thread never waits.
    processing.store(true, std::memory_order_seq_cst);
    if (callInProgress.load(std::memory_order_seq_cst)) {
        processing.store(false, std::memory_order_release);
        markUnprocessed();
        return;
    }
    // A block may be longer than the prepared size: 1200 frames with chunks of 512 run as 512, 512
    // and 176. The offset counts frames, so it is multiplied by the channels to step through the
    // interleaved samples.
    const int chunk = static_cast<int>(chunkFrames);
    for (int offset = 0; offset < frames; offset += chunk)
        processChunk(interleaved + static_cast<size_t>(offset) * channels, std::min(chunk, frames - offset), channels);
    // Must come before the flag is cleared, while the main thread is still held off the plugin.
    takeLatency();
    processing.store(false, std::memory_order_release);
}

void LocalPluginNode::markUnprocessed() {
    // The buffer still holds the input: the runner puts the latency-aligned dry chunk in its place.
    dryRequested = 1;
    unprocessed.fetch_add(1, std::memory_order_relaxed);
}

// Both sides set their own flag and then read the other's, and sequential consistency ensures that
// at least one sees the other; weaker ordering could let both go ahead. The flag does not nest:
// the end of an inner call would clear it for the outer one. Made on the audio thread inside
// process(), it would spin forever.
LocalPluginNode::PluginCall::PluginCall(LocalPluginNode& node) : node(node) {
    node.callInProgress.store(true, std::memory_order_seq_cst);
    while (node.processing.load(std::memory_order_seq_cst)) std::this_thread::yield();
}

LocalPluginNode::PluginCall::~PluginCall() { node.callInProgress.store(false, std::memory_order_release); }

void LocalPluginNode::writeState(const void* data, int size) {
    PluginCall call(*this);
    plugin->setStateInformation(data, size);
}

void LocalPluginNode::processChunk(float* block, int frames, int channels) {
    const int width = static_cast<int>(bufferChannels);
    // Stereo samples 0.4 and 0.8 reach a single-input plugin as 0.6. Buffer channels without a
    // source are zeroed, so extra inputs hear silence and not the previous output.
    const bool mixDown = channels == 2 && pluginIns == 1;
    for (int c = 0; c < width; ++c) {
        float* to = buffer.getWritePointer(c);
        if (mixDown && c == 0) {
            for (int i = 0; i < frames; ++i) to[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
        } else if (!mixDown && c < channels) {
            for (int i = 0; i < frames; ++i) to[i] = block[i * channels + c];
        } else {
            std::fill(to, to + frames, 0.0f);
        }
    }
    // The mark goes in anew before each call. If it is still the first event afterwards, the call
    // was skipped and the block is left as the input.
    midi.clear();
    midi.addEvent(&kUnprocessedMark, 1, 0);
    // The view keeps up to 32 channel pointers inside itself; wider layouts
    // need a list on the heap.
    std::vector<float*> wide;
    float* stackPointers[32];
    float** pointers = stackPointers;
    if (width >= 32) {
        wide.resize(static_cast<size_t>(width));
        pointers = wide.data();
    }
    for (int c = 0; c < width; ++c) pointers[c] = buffer.getWritePointer(c);
    // Refers to the buffer's memory without copying, and shows the plugin just this chunk's
    // length, even when the buffer is longer.
    juce::AudioBuffer<float> view(pointers, width, frames);
    plugin->processBlock(view, midi);
    processCount.fetch_add(1, std::memory_order_relaxed);
    if (!midi.isEmpty() && (*midi.begin()).numBytes == 1 && (*midi.begin()).data[0] == kUnprocessedMark)
        return markUnprocessed();
    // Without outputs the buffer holds no result, so the block keeps its input.
    if (pluginOuts == 0) return;
    const bool copyUp = channels == 2 && pluginOuts == 1;
    for (int c = 0; c < channels; ++c) {
        const float* from = buffer.getReadPointer(copyUp ? 0 : c);
        for (int i = 0; i < frames; ++i) block[i * channels + c] = from[i];
    }
}

bool LocalPluginNode::snapshotTelemetry(NodeTelemetry& out) {
    const auto flag = [](bool on) { return on ? 1.0f : 0.0f; };
    out.nodeId = nodeId;
    out.type = kType;
    out.vstRunning = flag(plugin != nullptr);
    out.vstLayoutRefused = flag(refused != 0);
    // A float holds whole numbers exactly up to 16777216; a higher count is rounded.
    out.vstLayoutRefusedBlocks = static_cast<float>(refusedBlocks);
    out.vstMonoInput = flag(!refused && (monoFlags & 1u));
    out.vstMonoOutput = flag(!refused && (monoFlags & 2u));
    out.vstLoadRefused = flag(refused && !preparedOnce);
    out.vstHasEditor = flag(hasEditor);
    return true;
}

}  // namespace vocari

namespace {

// The caller must make sure that eight characters follow `from`. Upper-case digits are refused;
// "0000001f" gives 31.
bool lowerHex(const std::string& text, size_t from, uint32_t& value) {
    value = 0;
    for (size_t i = from; i < from + 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    return true;
}

}  // namespace

std::optional<PluginRef> parsePluginRef(const std::string& text) {
    // The first bar ends the file, so the name may contain bars itself. In
    // "a.vst3|0000001f|00000000|X" p is 6, the other bars stand at 15 and 24, and the name starts
    // at 25. The length check comes first, as it keeps the fixed offsets inside the text.
    const size_t p = text.find('|');
    if (p == std::string::npos || p < 1 || text.size() < p + 19) return std::nullopt;
    if (text[p + 9] != '|' || text[p + 18] != '|') return std::nullopt;
    PluginRef ref;
    if (!lowerHex(text, p + 1, ref.uniqueId) || !lowerHex(text, p + 10, ref.deprecatedUid)) return std::nullopt;
    ref.file = text.substr(0, p);
    ref.name = text.substr(p + 19);
    if (ref.name.empty()) return std::nullopt;
    return ref;
}

std::optional<juce::PluginDescription> pluginDescriptionFromRef(juce::VST3PluginFormat& format,
                                                                const std::string& text) {
    // Text that fails the strict form, even by one digit, is treated as a file path below.
    if (const auto ref = parsePluginRef(text)) {
        juce::PluginDescription description;
        description.pluginFormatName = "VST3";
        description.fileOrIdentifier = juce::String::fromUTF8(ref->file.c_str());
        description.uniqueId = static_cast<int>(ref->uniqueId);
        description.deprecatedUid = static_cast<int>(ref->deprecatedUid);
        description.name = juce::String::fromUTF8(ref->name.c_str());
        return description;
    }
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(text.c_str()));
    if (found.isEmpty()) return std::nullopt;
    // Returned as a copy, because the array deletes its descriptions when it goes out of scope.
    return *found[0];
}

uint64_t pluginStateDigest(juce::AudioPluginInstance& plugin) {
    juce::MemoryBlock first, second;
    try {
        plugin.getStateInformation(first);
        plugin.getStateInformation(second);
    } catch (...) {
        return 0;
    }
    // A state that differs between two reads in a row, for example one holding a counter, would
    // give a new digest each time, so it counts as none.
    if (first.getSize() == 0 || first != second) return 0;
    return stateDigest(static_cast<const uint8_t*>(first.getData()), first.getSize());
}
