// The setters through which control threads change the mixer and the racks:
// check, clamp, record in the control-side copies, post a command. The mix
// thread applies the command at its next pass.
#include <cmath>
#include <limits>

#include "engine/core/audio_engine.h"

namespace {
bool isFinite(float v) { return std::isfinite(v); }
// NaN compares false here and would pass through unchanged, so callers test isFinite first.
float notNegative(float v) { return v < 0.0f ? 0.0f : v; }
}  // namespace

// The command goes into the queue before the shadow is written: when the
// append throws (no memory), the shadow must still describe the mixer that
// will exist, so a failed post leaves it untouched.

void AudioEngine::setRoute(uint32_t ch, uint32_t out, bool enabled) {
    if (ch >= kChannels || out >= kOutputs) return;
    // The lock covers both the post and the shadow write: two threads setting the same route leave
    // the shadow showing the command that was queued last.
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetRoute{ch, out, uint8_t(enabled)});
    control.mixerShadow.routes.at(ch, out).enabled = enabled;
}

void AudioEngine::setRouteGain(uint32_t ch, uint32_t out, float gain) {
    // A gain that is not finite is dropped whole and the earlier one stays, while a negative gain
    // is still taken, as 0. Clamping before the post gives command and shadow the same number.
    if (ch >= kChannels || out >= kOutputs || !isFinite(gain)) return;
    gain = notNegative(gain);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetRouteGain{ch, out, gain});
    control.mixerShadow.routes.at(ch, out).gain = gain;
}

void AudioEngine::setVolume(uint32_t ch, float volume) {
    // The mix thread uses the index of a volume, mute or solo command without testing it, so the
    // range check in these setters is what keeps its array access in bounds.
    if (ch >= kChannels || !isFinite(volume)) return;
    volume = notNegative(volume);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetVolume{ch, volume});
    control.mixerShadow.channels[ch].volume = volume;
}

void AudioEngine::setOutputVolume(uint32_t out, float volume) {
    if (out >= kOutputs || !isFinite(volume)) return;
    volume = notNegative(volume);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetOutputVolume{out, volume});
    control.mixerShadow.outputs[out].volume = volume;
}

void AudioEngine::setMute(uint32_t ch, bool muted) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetMute{ch, uint8_t(muted)});
    control.mixerShadow.channels[ch].muted = muted;
}

void AudioEngine::setOutputMute(uint32_t out, bool muted) {
    if (out >= kOutputs) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetOutputMute{out, uint8_t(muted)});
    control.mixerShadow.outputs[out].muted = muted;
}

void AudioEngine::setSolo(uint32_t ch, bool soloed) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetSolo{ch, uint8_t(soloed)});
    control.mixerShadow.channels[ch].soloed = soloed;
}

// The limits come before the conversion, so the product cannot overflow. At 48 samples per
// millisecond 20 ms posts 960 samples, and the top value of 1000 ms posts 48000, the same ceiling
// the mix thread applies. The shadow keeps milliseconds, the command carries samples.
void AudioEngine::setChannelOffset(uint32_t ch, int32_t ms) {
    if (ch >= kChannels) return;
    if (ms < 0) ms = 0;
    if (ms > 1000) ms = 1000;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetChannelOffset{ch, ms * 48});
    control.mixerShadow.channels[ch].offsetMs = uint32_t(ms);
}

// The leading :: selects the free function; without it the name would find this member, which
// takes only two arguments.
void AudioEngine::setMuteCue(uint32_t mode, uint32_t ch) { ::setMuteCue(mix.muteCue, mode, ch); }

// These switches are single atomics that bypass the queue and engineMutex. Relaxed order is enough
// for a value that stands alone, but it gives no ordering against commands posted around the same
// time.
void AudioEngine::setBusAlign(uint32_t bus, bool on) {
    if (bus < kBuses) settings.busAlignFlags[bus].store(on, std::memory_order_relaxed);
}

void AudioEngine::setVoiceChannels(uint32_t mask) {
    // The whole mask is replaced, so a caller that wants to change one channel has to pass the
    // bits of the others as well.
    settings.voiceChannelMask.store(mask, std::memory_order_relaxed);
}

void AudioEngine::setChannelAlign(bool on) { settings.channelAlign.store(on, std::memory_order_relaxed); }

void AudioEngine::setInputMono(uint32_t ch, bool mono) {
    if (ch < kChannels) settings.inputMono[ch].store(mono, std::memory_order_relaxed);
}

void AudioEngine::resetLoudness(int32_t strip) {
    // The cast keeps the comparison signed. Against an unsigned kOutputs a strip of -1 would turn
    // into a huge number and be refused instead of meaning all strips.
    if (strip >= int32_t(kOutputs)) return;
    if (strip >= 0) {
        settings.loudnessResets[strip].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Counting up rather than setting a flag means nobody has to clear it, and a second reset
    // still changes the value.
    for (auto& counter : settings.loudnessResets) counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// The result points into the vector, so it is good only while engineMutex is held and the rack
// does not grow or shrink.
NodeShadow* findShadow(std::vector<NodeShadow>& rack, uint32_t nodeId) {
    for (auto& record : rack)
        if (record.nodeId == nodeId) return &record;
    return nullptr;
}

ShadowBand* findBand(NodeShadow& node, uint32_t bandId) {
    for (auto& band : node.bands)
        if (band.bandId == bandId) return &band;
    return nullptr;
}
}  // namespace

void AudioEngine::setNodeParam(uint32_t ch, uint32_t nodeId, uint32_t paramIdx, float value) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    // Posted even when the shadow has no such node; the mix thread skips an id it cannot find.
    control.commands.emplace_back(EngineCommand::SetParam{ch, nodeId, paramIdx, value});
    // Indices from 64 up still reach the node but are not recorded, which bounds the vector and
    // keeps paramIdx + 1 from wrapping.
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId); node && paramIdx < 64) {
        // Skipped slots are filled with NaN so they do not pass for a value of 0 that was set:
        // index 5 on an empty list makes six entries, with NaN in 0 to 4. A smaller index never
        // shrinks the list.
        if (node->params.size() < paramIdx + 1)
            node->params.resize(paramIdx + 1, std::numeric_limits<float>::quiet_NaN());
        node->params[paramIdx] = value;
    }
    // Runs with engineMutex held; std::mutex is not recursive, so nothing called from here may
    // lock it again.
    pushRunState(ch, nodeId);
}

void AudioEngine::setNodeBypass(uint32_t ch, uint32_t nodeId, bool bypassed) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetBypass{ch, nodeId, uint8_t(bypassed)});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId)) node->bypassed = bypassed;
    pushRunState(ch, nodeId);
}

void AudioEngine::setNodeLocked(uint32_t ch, uint32_t nodeId, bool locked) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetLocked{ch, nodeId, uint8_t(locked)});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId)) node->locked = locked;
    pushRunState(ch, nodeId);
}

void AudioEngine::addEqBand(int32_t ch, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency,
                            float gainDb, float Q) {
    if (ch < 0 || ch >= int32_t(kChannels)) return;
    const uint32_t c = uint32_t(ch);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetBand{c, nodeId, bandId, bandType, frequency, gainDb, Q});
    if (NodeShadow* node = findShadow(control.shadowRacks[c], nodeId)) {
        ShadowBand* band = findBand(*node, bandId);
        // Only a new band starts enabled. Setting an existing id again changes its shape and
        // leaves its enabled state as it was.
        if (!band) {
            node->bands.push_back(ShadowBand{});
            // Taken after the append, because push_back may move the bands and invalidate earlier
            // pointers.
            band = &node->bands.back();
            band->bandId = bandId;
            band->enabled = 1;
        }
        band->bandType = bandType;
        band->frequency = frequency;
        band->gainDb = gainDb;
        band->Q = Q;
    }
    pushRunState(c, nodeId);
}

void AudioEngine::removeEqBand(uint32_t ch, uint32_t nodeId, uint32_t bandId) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::RemoveBand{ch, nodeId, bandId});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId)) {
        for (auto it = node->bands.begin(); it != node->bands.end(); ++it)
            if (it->bandId == bandId) {
                // erase invalidates the iterator, so the loop must stop here. One removal is
                // enough, since addEqBand appends an id only when the list lacks it.
                node->bands.erase(it);
                break;
            }
    }
    pushRunState(ch, nodeId);
}

void AudioEngine::setEqBandParam(uint32_t ch, uint32_t nodeId, uint32_t bandId, uint32_t which, float value) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetBandParam{ch, nodeId, bandId, which, value});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId))
        if (ShadowBand* band = findBand(*node, bandId)) {
            // Other selectors leave the shadow alone, though the command was already posted.
            switch (which) {
            case 0: band->frequency = value; break;
            case 1: band->gainDb = value; break;
            case 2: band->Q = value; break;
            // 2.9 becomes 2 and -1.5 becomes -1. The range test comes first because converting an
            // unrepresentable float to int is undefined behaviour.
            case 3:
                // Truncation towards zero; a value outside int range has no band type.
                if (std::isfinite(value) && std::fabs(value) < 2147483648.0f) band->bandType = int32_t(value);
                break;
            default: break;
            }
        }
    pushRunState(ch, nodeId);
}

void AudioEngine::setEqBandEnabled(uint32_t ch, uint32_t nodeId, uint32_t bandId, bool enabled) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetBandEnabled{ch, nodeId, bandId, uint8_t(enabled)});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId))
        if (ShadowBand* band = findBand(*node, bandId)) band->enabled = enabled;
    pushRunState(ch, nodeId);
}

void AudioEngine::setMonitorMode(uint32_t ch, uint32_t nodeId, int32_t mode) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetMonitorMode{ch, nodeId, mode});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId)) node->monitorMode = mode;
    pushRunState(ch, nodeId);
}

void AudioEngine::setPluginEditorVisible(uint32_t ch, uint32_t nodeId, bool visible) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::SetEditorVisible{ch, nodeId, uint8_t(visible)});
    if (NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId)) node->editorVisible = visible;
    pushRunState(ch, nodeId);
}

// Unlike the other node setters this one pushes no run state, and the shadow records the plugin's
// text but not the host pointer.
void AudioEngine::attachPluginHost(int32_t ch, int32_t nodeId, PluginProcessLink* host,
                                   const std::string& pluginText) {
    if (ch < 0 || ch >= int32_t(kChannels)) return;
    const uint32_t c = uint32_t(ch), id = uint32_t(nodeId);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::AttachHost{c, id, host});
    if (NodeShadow* node = findShadow(control.shadowRacks[c], id)) node->pluginText = pluginText;
}

// The copy is finished before the lock is released. It shows the mixer as posted, which can be
// ahead of what the mix thread has applied.
MixerShadow AudioEngine::copyMixerShadow() {
    std::lock_guard<std::mutex> lock(control.engineMutex);
    return control.mixerShadow;
}

uint32_t AudioEngine::channelOffsetMs(uint32_t ch) {
    if (ch >= kChannels) return 0;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    return control.mixerShadow.channels[ch].offsetMs;
}

bool AudioEngine::busAlign(uint32_t bus) const {
    return bus < kBuses && settings.busAlignFlags[bus].load(std::memory_order_relaxed) != 0;
}

// A null type pointer turns this into a plain existence test, and on false the caller's variable
// is left untouched. Id 0 is refused before the lock is taken.
bool AudioEngine::findNodeType(uint32_t ch, uint32_t nodeId, uint16_t* type) {
    if (ch >= kChannels || nodeId == 0) return false;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    NodeShadow* node = findShadow(control.shadowRacks[ch], nodeId);
    if (!node) return false;
    if (type) *type = node->nodeType;
    return true;
}

// Guarded by the persona's own mutex, so reading the text does not hold up the command queue.
std::string AudioEngine::copyPersonaStatusText() {
    std::lock_guard<std::mutex> lock(persona.personaStatusMutex);
    return persona.personaStatusText;
}

// Returns a copy so the caller can walk the list without holding capabilitiesMutex.
std::vector<AsioChannelPair> AudioEngine::copyCapabilities() {
    std::lock_guard<std::mutex> lock(control.capabilitiesMutex);
    return control.capabilities;
}

