#pragma once
// The engine operations that the mixer, input and output messages call. The
// server reaches the audio engine only through this, so the session can be
// driven by a fake in tests and in the fuzz target.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/control/mixer_shadow.h"
#include "engine/server/input_names.h"

class MixerControl {
public:
    virtual ~MixerControl() = default;

    // 0 bound; 2 the input is on another channel; anything else: no such side.
    virtual int32_t bindBusSource(uint32_t channel, const std::string& deviceId, bool loopback,
                                  int32_t vocariSourceId, int32_t side) = 0;
    virtual void setOutputDevice(uint32_t strip, const std::string& deviceId) = 0;
    virtual void setRoute(uint32_t channel, uint32_t strip, bool enabled) = 0;
    virtual void setRouteGain(uint32_t channel, uint32_t strip, float gain) = 0;
    virtual void setVolume(uint32_t channel, float volume) = 0;
    virtual void setChannelOffset(uint32_t channel, int32_t ms) = 0;
    virtual int32_t channelOffsetMs(uint32_t channel) = 0;
    virtual void setChannelAlign(bool on) = 0;
    virtual void setBusAlign(uint32_t bus, bool on) = 0;
    virtual void setOutputVolume(uint32_t strip, float volume) = 0;
    virtual void setVoiceChannels(uint32_t mask) = 0;
    virtual void resetLoudness(int32_t strip) = 0;
    virtual void setMute(uint32_t channel, bool muted) = 0;
    // Stores mode + 4 x channel for the mix thread to play as a cue.
    virtual void storeMuteCueWord(uint32_t word) = 0;
    virtual void setInputMono(uint32_t channel, bool mono) = 0;
    virtual void setOutputMute(uint32_t strip, bool muted) = 0;
    virtual void setSolo(uint32_t channel, bool soloed) = 0;
    virtual std::vector<InputNames> copyCapabilities() = 0;
    // What the state snapshot and the mixer-state line read.
    virtual MixerShadow copyMixerShadow() = 0;
    virtual bool inputMono(uint32_t channel) = 0;
    virtual uint32_t inputSide(uint32_t channel) = 0;
    virtual bool channelAlign() = 0;
    virtual bool busAlign(uint32_t bus) = 0;
};
