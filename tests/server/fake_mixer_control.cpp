/*
 * Stands in for a mixer in tests by turning control calls into lines of text that a test can
 * compare. Each setter formats its name and arguments, separated by spaces, and hands the line to
 * record(), which appends it to a shared list under a mutex. A test drains that list with
 * takeCalls(). The two getters, channelOffsetMs() and copyCapabilities(), answer from fields and
 * leave no line.
 */
#include "tests/server/fake_mixer_control.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace {
// Nine significant digits tell any two floats apart, so 0.5f gives "0.5" but 0.1f gives
// "0.100000001".
std::string num(double v) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.9g", v);
    return buffer;
}
std::string flag(bool b) { return b ? "1" : "0"; }
}  // namespace

// The hook runs before the lock is taken, so it may block while other threads still record or
// drain calls. With throwText set, the hook still sees the call, but the throw comes before the
// append and the call is not listed.
void FakeMixerControl::record(std::string call) {
    if (beforeCall) beforeCall(call);
    std::lock_guard<std::mutex> lock(mutex);
    if (!throwText.empty()) throw std::runtime_error(throwText);
    calls.push_back(std::move(call));
}

// Empties the list as it returns it, so a second take holds just the calls made in between.
std::vector<std::string> FakeMixerControl::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
}

int32_t FakeMixerControl::bindBusSource(uint32_t channel, const std::string& deviceId, bool loopback,
                                        int32_t vocariSourceId, int32_t side) {
    record("bindBusSource " + std::to_string(channel) + " " + deviceId + " " + flag(loopback) + " " +
           std::to_string(vocariSourceId) + " " + std::to_string(side));
    return bindResult;
}
void FakeMixerControl::setOutputDevice(uint32_t strip, const std::string& deviceId) {
    record("setOutputDevice " + std::to_string(strip) + " " + deviceId);
}
void FakeMixerControl::setRoute(uint32_t channel, uint32_t strip, bool enabled) {
    record("setRoute " + std::to_string(channel) + " " + std::to_string(strip) + " " + flag(enabled));
}
void FakeMixerControl::setRouteGain(uint32_t channel, uint32_t strip, float gain) {
    record("setRouteGain " + std::to_string(channel) + " " + std::to_string(strip) + " " + num(gain));
}
void FakeMixerControl::setVolume(uint32_t channel, float volume) {
    record("setVolume " + std::to_string(channel) + " " + num(volume));
}
void FakeMixerControl::setChannelOffset(uint32_t channel, int32_t ms) {
    record("setChannelOffset " + std::to_string(channel) + " " + std::to_string(ms));
    // The line above keeps the raw value while the stored one is clamped: 1500 is recorded as 1500
    // and read back as 1000. A channel past the end is recorded but not stored.
    if (channel < offsets.size()) offsets[channel] = std::clamp(ms, 0, 1000);
}
int32_t FakeMixerControl::channelOffsetMs(uint32_t channel) { return channel < offsets.size() ? offsets[channel] : 0; }
void FakeMixerControl::setChannelAlign(bool on) { record("setChannelAlign " + flag(on)); }
void FakeMixerControl::setBusAlign(uint32_t bus, bool on) {
    record("setBusAlign " + std::to_string(bus) + " " + flag(on));
}
void FakeMixerControl::setOutputVolume(uint32_t strip, float volume) {
    record("setOutputVolume " + std::to_string(strip) + " " + num(volume));
}
void FakeMixerControl::setVoiceChannels(uint32_t mask) { record("setVoiceChannels " + std::to_string(mask)); }
void FakeMixerControl::resetLoudness(int32_t strip) { record("resetLoudness " + std::to_string(strip)); }
void FakeMixerControl::setMute(uint32_t channel, bool muted) {
    record("setMute " + std::to_string(channel) + " " + flag(muted));
}
// The recorded name drops the "store" prefix, so expectations must look for "muteCueWord".
void FakeMixerControl::storeMuteCueWord(uint32_t word) { record("muteCueWord " + std::to_string(word)); }
void FakeMixerControl::setInputMono(uint32_t channel, bool mono) {
    record("setInputMono " + std::to_string(channel) + " " + flag(mono));
}
void FakeMixerControl::setOutputMute(uint32_t strip, bool muted) {
    record("setOutputMute " + std::to_string(strip) + " " + flag(muted));
}
void FakeMixerControl::setSolo(uint32_t channel, bool soloed) {
    record("setSolo " + std::to_string(channel) + " " + flag(soloed));
}
std::vector<InputNames> FakeMixerControl::copyCapabilities() { return inputNames; }
