/*
 * Puts the audio engine behind the MixerControl interface, so that server code can drive the mixer
 * without including the engine's header. Calls run straight through on the caller's thread and the
 * adapter adds no lock of its own. Most of the work is plain forwarding; the adapter itself only
 * unpacks the mute cue word, fits the channel offset to the interface's type and reshapes the
 * input names.
 */
#include "engine/server/audio_engine_control.h"

#include "engine/core/audio_engine.h"

namespace {
class AudioEngineControl final : public MixerControl {
public:
    explicit AudioEngineControl(AudioEngine& engine) : engine(engine) {}

    int32_t bindBusSource(uint32_t ch, const std::string& deviceId, bool loopback, int32_t sourceId,
                          int32_t side) override {
        return engine.bindBusSource(ch, deviceId, loopback, sourceId, side);
    }
    void setOutputDevice(uint32_t strip, const std::string& deviceId) override {
        engine.setOutputDevice(strip, deviceId);
    }
    void setRoute(uint32_t ch, uint32_t strip, bool on) override { engine.setRoute(ch, strip, on); }
    void setRouteGain(uint32_t ch, uint32_t strip, float gain) override { engine.setRouteGain(ch, strip, gain); }
    void setVolume(uint32_t ch, float volume) override { engine.setVolume(ch, volume); }
    void setChannelOffset(uint32_t ch, int32_t ms) override { engine.setChannelOffset(ch, ms); }
    int32_t channelOffsetMs(uint32_t ch) override { return int32_t(engine.channelOffsetMs(ch)); }
    void setChannelAlign(bool on) override { engine.setChannelAlign(on); }
    void setBusAlign(uint32_t bus, bool on) override { engine.setBusAlign(bus, on); }
    void setOutputVolume(uint32_t strip, float volume) override { engine.setOutputVolume(strip, volume); }
    void setVoiceChannels(uint32_t mask) override { engine.setVoiceChannels(mask); }
    void resetLoudness(int32_t strip) override { engine.resetLoudness(strip); }
    void setMute(uint32_t ch, bool muted) override { engine.setMute(ch, muted); }
    // One word carries two values: the remainder by 4 is the first argument and the quotient the
    // second. Word 13 becomes setMuteCue(1, 3), since 13 = 3 * 4 + 1. Whoever packs the word must
    // use the same layout, with the first value in 0 to 3.
    void storeMuteCueWord(uint32_t word) override { engine.setMuteCue(word % 4, word / 4); }
    void setInputMono(uint32_t ch, bool mono) override { engine.setInputMono(ch, mono); }
    void setOutputMute(uint32_t strip, bool muted) override { engine.setOutputMute(strip, muted); }
    void setSolo(uint32_t ch, bool soloed) override { engine.setSolo(ch, soloed); }

    // Gives one entry for each channel pair, in the engine's order. Pairs that share a capture
    // endpoint are not merged, so the same id can occur more than once. Left comes before right in
    // `names`, and the capabilities message writes them in that order.
    std::vector<InputNames> copyCapabilities() override {
        std::vector<InputNames> list;
        for (const AsioChannelPair& pair : engine.copyCapabilities()) {
            list.push_back(InputNames{pair.captureEndpointId, {pair.leftChannelName, pair.rightChannelName}});
        }
        return list;
    }

    MixerShadow copyMixerShadow() override { return engine.copyMixerShadow(); }
    bool inputMono(uint32_t ch) override { return engine.inputMono(ch); }
    uint32_t inputSide(uint32_t ch) override { return engine.inputSide(ch); }
    bool channelAlign() override { return engine.channelAlign(); }
    bool busAlign(uint32_t bus) override { return engine.busAlign(bus); }

private:
    // Borrowed, not owned: the engine must outlive this adapter, because every call goes through
    // the reference.
    AudioEngine& engine;
};
}  // namespace

std::unique_ptr<MixerControl> makeAudioEngineControl(AudioEngine& engine) {
    return std::make_unique<AudioEngineControl>(engine);
}
