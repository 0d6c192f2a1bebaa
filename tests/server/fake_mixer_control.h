#pragma once
// A MixerControl that records every call as one line of text, so tests can
// see exactly what reached the engine (and that a refused request reached
// nothing). It keeps the channel offsets the way the engine does.
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/mixer_control.h"

class FakeMixerControl final : public MixerControl {
public:
    int32_t bindResult = 0;  // what bindBusSource answers
    std::vector<InputNames> inputNames;
    std::string throwText;   // when set, every recorded call throws it
    // Runs before each call is recorded, on the caller's thread: a test holds a request there.
    std::function<void(const std::string& call)> beforeCall;

    std::vector<std::string> takeCalls();

    int32_t bindBusSource(uint32_t channel, const std::string& deviceId, bool loopback, int32_t vocariSourceId,
                          int32_t side) override;
    void setOutputDevice(uint32_t strip, const std::string& deviceId) override;
    void setRoute(uint32_t channel, uint32_t strip, bool enabled) override;
    void setRouteGain(uint32_t channel, uint32_t strip, float gain) override;
    void setVolume(uint32_t channel, float volume) override;
    void setChannelOffset(uint32_t channel, int32_t ms) override;
    int32_t channelOffsetMs(uint32_t channel) override;
    void setChannelAlign(bool on) override;
    void setBusAlign(uint32_t bus, bool on) override;
    void setOutputVolume(uint32_t strip, float volume) override;
    void setVoiceChannels(uint32_t mask) override;
    void resetLoudness(int32_t strip) override;
    void setMute(uint32_t channel, bool muted) override;
    void storeMuteCueWord(uint32_t word) override;
    void setInputMono(uint32_t channel, bool mono) override;
    void setOutputMute(uint32_t strip, bool muted) override;
    void setSolo(uint32_t channel, bool soloed) override;
    std::vector<InputNames> copyCapabilities() override;
    MixerShadow copyMixerShadow() override { return shadow; }
    bool inputMono(uint32_t channel) override { return channel < 7 && mono[channel]; }
    uint32_t inputSide(uint32_t channel) override { return channel < 7 ? side[channel] : 0; }
    bool channelAlign() override { return align; }
    bool busAlign(uint32_t bus) override { return bus < 6 && busAligned[bus]; }

    // What the read side answers; the setters above do not change it.
    MixerShadow shadow;
    std::array<bool, 7> mono{};
    std::array<uint32_t, 7> side{};
    bool align = false;
    std::array<bool, 6> busAligned{};

private:
    void record(std::string call);
    std::mutex mutex;
    std::vector<std::string> calls;
    std::array<int32_t, 7> offsets{};
};
