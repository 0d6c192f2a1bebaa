/*
 * Puts the audio engine behind the RackControl interface for edits to a channel's nodes, their
 * parameters and bands, and their plugin hosts. Edits and queries are forwarded with their
 * arguments unchanged and without a check here. The node count is the exception: it is read from
 * the engine's shadow rack under the engine's mutex.
 */
#include "engine/server/audio_engine_rack.h"

#include <mutex>

#include "engine/core/audio_engine.h"

namespace {
class AudioEngineRack final : public RackControl {
public:
    explicit AudioEngineRack(AudioEngine& engine) : engine(engine) {}

    // The interface takes a signed channel here and in removeDspNode, addEqBand, nodeCount and
    // attachPluginHost, and an unsigned one in its other channel calls. A negative channel must
    // not be given to those others: -1 would wrap to 4294967295.
    void addDspNode(int32_t ch, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked) override {
        engine.addDspNode(ch, nodeType, nodeId, listPos, locked);
    }
    void removeDspNode(int32_t ch, uint32_t nodeId) override { engine.removeDspNode(ch, nodeId); }
    void reorderDspNode(uint32_t ch, int32_t fromIdx, int32_t toIdx) override {
        engine.reorderDspNode(ch, fromIdx, toIdx);
    }
    void setNodeParam(uint32_t ch, uint32_t nodeId, uint32_t paramIdx, float value) override {
        engine.setNodeParam(ch, nodeId, paramIdx, value);
    }
    void addEqBand(int32_t ch, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency, float gainDb,
                   float Q) override {
        engine.addEqBand(ch, nodeId, bandId, bandType, frequency, gainDb, Q);
    }
    void removeEqBand(uint32_t ch, uint32_t nodeId, uint32_t bandId) override {
        engine.removeEqBand(ch, nodeId, bandId);
    }
    void setEqBandParam(uint32_t ch, uint32_t nodeId, uint32_t bandId, uint32_t paramIdx, float value) override {
        engine.setEqBandParam(ch, nodeId, bandId, paramIdx, value);
    }
    void setEqBandEnabled(uint32_t ch, uint32_t nodeId, uint32_t bandId, bool enabled) override {
        engine.setEqBandEnabled(ch, nodeId, bandId, enabled);
    }
    void setNodeBypass(uint32_t ch, uint32_t nodeId, bool bypassed) override {
        engine.setNodeBypass(ch, nodeId, bypassed);
    }
    void setNodeLocked(uint32_t ch, uint32_t nodeId, bool locked) override {
        engine.setNodeLocked(ch, nodeId, locked);
    }
    void setMonitorMode(uint32_t ch, uint32_t nodeId, int32_t mode) override {
        engine.setMonitorMode(ch, nodeId, mode);
    }
    bool findNodeType(uint32_t ch, uint32_t nodeId, uint16_t* type) override {
        return engine.findNodeType(ch, nodeId, type);
    }
    size_t nodeCount(int32_t ch) override {
        // The shadow rack is read directly here, so the mutex has to be held until the size is
        // taken; no other method of this class takes a lock. The mutex is not recursive, so a
        // caller that already holds it must not call nodeCount. The count can be out of date as
        // soon as the lock is released.
        std::lock_guard<std::mutex> lock(engine.control.engineMutex);
        return engine.shadowRack(ch).size();
    }
    uint64_t mixPassCount() override { return engine.mixPassCount(); }
    // `link` is only passed on: this adapter neither stores nor frees it.
    void attachPluginHost(int32_t ch, int32_t nodeId, PluginProcessLink* link, const std::string& path) override {
        engine.attachPluginHost(ch, nodeId, link, path);
    }
    void setPluginEditorVisible(uint32_t ch, uint32_t nodeId, bool visible) override {
        engine.setPluginEditorVisible(ch, nodeId, visible);
    }
    uint64_t engineTick() override { return engine.engineTick(); }
    uint32_t channelBlockFrames(uint32_t ch) override { return engine.channelBlockFrames(ch); }
    uint32_t channelPluginChannels(uint32_t ch) override { return engine.channelPluginChannels(ch); }

private:
    // Borrowed: the engine must outlive the object that makeAudioEngineRack returns.
    AudioEngine& engine;
};
}  // namespace

std::unique_ptr<RackControl> makeAudioEngineRack(AudioEngine& engine) {
    return std::make_unique<AudioEngineRack>(engine);
}
