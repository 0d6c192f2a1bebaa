// The mixer, input and output requests: read every field, make one engine
// call, then broadcast the change as the engine keeps it and print the line.
#include <cstdio>

#include "engine/routing/app_routing.h"
#include "engine/base/console_line.h"
#include "engine/server/change_echo.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/message_handlers.h"
#include "engine/server/mixer_values.h"
#include "engine/server/wire_fields.h"

namespace {
// Dereferences the server's control without a test, so a handler may use it only once the server
// has one.
MixerControl& mixer(WireRequest& r) { return *r.server.control; }

// The handlers cast the channel to unsigned and pass it on as an index without another check, so
// they depend on this range and must stop when it returns false.
bool readChannel(WireRequest& r, int32_t& out) { return readIntField(r.type, r.fields, "channel", 0, 6, true, 0, out); }
bool readStrip(WireRequest& r, int32_t& out) { return readIntField(r.type, r.fields, "strip", 0, 11, true, 0, out); }
// Takes nearly any number on purpose: the handlers bring it into the engine's range with
// clampWireGain instead of refusing it. A missing value counts as 1.0.
bool readGain(WireRequest& r, double& out) {
    return readFloatField(r.type, r.fields, "value", -kFloatFieldMax, kFloatFieldMax, kFloatRangeText, false, 1.0, out);
}
// The engine keeps the id for as long as it is selected: one past its bound
// is refused before anything copies it. A deviceId of another JSON kind fails
// the request as a JSON error.
bool readDeviceId(WireRequest& r, std::string& out) {
    std::string reason;
    // Cleared first so that a request without the field yields an empty id and not what the
    // caller's string held before.
    out.clear();
    if (r.fields.text("deviceId", kMaxDeviceIdBytes, out, reason) != TextRead::refused) return true;
    // Has to come before the refusal below: it throws for a value of another JSON kind, so that
    // only a text refused for its own sake gets the printed reason.
    r.fields.throwUnlessText("deviceId");
    return refuseWire(r.type, reason);
}

const char* mutedWord(bool muted) { return muted ? "MUTED" : "open"; }
std::string deviceOrNone(const std::string& id) { return id.empty() ? "(none)" : echoed(id); }

// The request with its "value" replaced by what the engine keeps.
nlohmann::json withValue(nlohmann::json change, float value) {
    change["value"] = double(value);
    return change;
}
}  // namespace

void handleSetInput(WireRequest& r) {
    int32_t channel = 0, sourceId = -1, side = 0;
    bool loopback = false;
    if (!readChannel(r, channel)) return;
    if (!readIntField(r.type, r.fields, "vocariSourceId", -1, 5, false, -1, sourceId)) return;
    if (!readBoolField(r.type, r.fields, "loopback", false, loopback)) return;
    if (!readIntField(r.type, r.fields, "side", 0, 2, false, 0, side)) return;
    std::string deviceId;
    if (!readDeviceId(r, deviceId)) return;

    // Called only after all fields have been read, so a bad field leaves the current binding
    // untouched.
    const int32_t result = mixer(r).bindBusSource(uint32_t(channel), deviceId, loopback, sourceId, side);
    if (result != 0) {
        // Only 2 means that the input is taken; every other nonzero result is reported as a side
        // that is not offered.
        const bool inUse = result == 2;
        const std::string reason =
            inUse ? "that input is already on another strip" : "a side is offered only on a hardware input";
        refuseWire(r.type, reason);
        // Repeats the channel, device and side, so that the answer can be matched to its request.
        // Only a refusal is answered here; a successful bind goes on to the routing note and the
        // printed line.
        const nlohmann::json answer = {{"type", "set_input_result"},
                                       {"channel", channel},
                                       {"deviceId", deviceId},
                                       {"side", side},
                                       {"ok", false},
                                       {"code", inUse ? "input_in_use" : "side_not_offered"},
                                       {"message", "The request was refused: " + reason + ". Nothing changed."}};
        reply(r, dumpCompact(answer));
        return;
    }
    // Per-app routing sends an app "to a strip" by the endpoint the strip listens to.
    if (r.server.appRouting) r.server.appRouting->noteChannelInput(channel, deviceId);
    std::string line = "[vocari-engine] set_input ch" + std::to_string(channel) + " -> " + deviceOrNone(deviceId);
    // Tested with >= 0 because 0 is a valid source id and -1 means none. If a request gives both a
    // source and loopback, the line names only the source.
    if (sourceId >= 0) {
        line += " [vocari-source " + std::to_string(sourceId) + "]";
    } else if (loopback) {
        line += " [loopback]";
    }
    if (side != 0) line += " [input " + std::to_string(side) + "]";
    printOutLine(line);
}

void handleSetOutput(WireRequest& r) {
    int32_t strip = 0;
    std::string deviceId;
    // The fields are read from left to right and the first refusal ends the chain, so a bad strip
    // is reported without looking at the device id.
    if (!readStrip(r, strip) || !readDeviceId(r, deviceId)) return;
    mixer(r).setOutputDevice(uint32_t(strip), deviceId);
    printOutLine("[vocari-engine] set_output strip" + std::to_string(strip) + " -> " + deviceOrNone(deviceId));
}

void handleSetRoute(WireRequest& r) {
    int32_t channel = 0, strip = 0;
    bool enabled = false;
    if (!readChannel(r, channel) || !readStrip(r, strip)) return;
    if (!readBoolField(r.type, r.fields, "enabled", false, enabled)) return;
    mixer(r).setRoute(uint32_t(channel), uint32_t(strip), enabled);
    // Sent after the engine call, so no client hears of a route that has not been set. Only the
    // named fields are passed on.
    broadcastChange(r.server, echoedRequest(r.fields, {"channel", "strip", "enabled"}));
    printOutLine("[vocari-engine] set_route ch" + std::to_string(channel) + " -> strip" + std::to_string(strip) +
                 (enabled ? " ON" : " off"));
}

void handleSetRouteGain(WireRequest& r) {
    int32_t channel = 0, strip = 0;
    double value = 1.0;
    if (!readChannel(r, channel) || !readStrip(r, strip) || !readGain(r, value)) return;
    // Clamped once, and the same float goes to the engine and to the clients, so they cannot end
    // up with different gains.
    const float gain = clampWireGain(value);
    // Built before the engine call: if making the JSON throws, the gain has not changed yet.
    const nlohmann::json change = withValue(echoedRequest(r.fields, {"channel", "strip"}), gain);
    mixer(r).setRouteGain(uint32_t(channel), uint32_t(strip), gain);
    broadcastChange(r.server, change);
}

void handleSetVolume(WireRequest& r) {
    int32_t channel = 0;
    double value = 1.0;
    if (!readChannel(r, channel) || !readGain(r, value)) return;
    const float volume = clampWireGain(value);
    const nlohmann::json change = withValue(echoedRequest(r.fields, {"channel"}), volume);
    mixer(r).setVolume(uint32_t(channel), volume);
    broadcastChange(r.server, change);
}

void handleSetChannelOffset(WireRequest& r) {
    int32_t channel = 0, ms = 0;
    if (!readChannel(r, channel)) return;
    // The full 32-bit range is accepted here, which leaves any limit on the offset to the engine.
    if (!readIntField(r.type, r.fields, "value", INT32_MIN, INT32_MAX, false, 0, ms)) return;
    mixer(r).setChannelOffset(uint32_t(channel), ms);
    nlohmann::json change = echoedRequest(r.fields, {"channel"});
    // Read back after the set, because the engine may keep another offset than the one requested.
    // Moving this above the set would broadcast the old value.
    change["value"] = mixer(r).channelOffsetMs(uint32_t(channel));
    broadcastChange(r.server, change);
}

void handleSetChannelAlign(WireRequest& r) {
    bool on = false;
    if (!readBoolField(r.type, r.fields, "value", false, on)) return;
    mixer(r).setChannelAlign(on);
    broadcastChange(r.server, echoedRequest(r.fields, {"value"}));
}

void handleSetBusAlign(WireRequest& r) {
    int32_t bus = 0;
    bool on = true;
    if (!readIntField(r.type, r.fields, "bus", 0, 5, true, 0, bus)) return;
    // A missing value means on here, unlike the other switches in these handlers, which default to
    // off.
    if (!readBoolField(r.type, r.fields, "value", true, on)) return;
    mixer(r).setBusAlign(uint32_t(bus), on);
    broadcastChange(r.server, echoedRequest(r.fields, {"bus", "value"}));
}

void handleSetOutputVolume(WireRequest& r) {
    int32_t strip = 0;
    double value = 1.0;
    if (!readStrip(r, strip) || !readGain(r, value)) return;
    const float volume = clampWireGain(value);
    const nlohmann::json change = withValue(echoedRequest(r.fields, {"strip"}), volume);
    mixer(r).setOutputVolume(uint32_t(strip), volume);
    broadcastChange(r.server, change);
}

void handleSetVoiceChannels(WireRequest& r) {
    int32_t mask = 0;
    // 127 is seven bits, one per channel: mask 5 (binary 101) names channels 0 and 2 and is
    // printed as 0x5. A request without a mask counts as 0 and so clears the set.
    if (!readIntField(r.type, r.fields, "mask", 0, 127, false, 0, mask)) return;
    mixer(r).setVoiceChannels(uint32_t(mask));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", unsigned(mask));
    printOutLine(std::string("[vocari-engine] set_voice_channels 0x") + hex);
}

void handleResetLoudness(WireRequest& r) {
    int32_t strip = -1;
    // A missing strip becomes -1, which is no strip number. It goes to the engine unchanged, so
    // resetLoudness has to accept it.
    if (!readIntField(r.type, r.fields, "strip", -1, 11, false, -1, strip)) return;
    mixer(r).resetLoudness(strip);
    printOutLine("[vocari-engine] reset_loudness strip" + std::to_string(strip));
}

void handleSetMute(WireRequest& r) {
    int32_t channel = 0;
    bool muted = false;
    if (!readChannel(r, channel) || !readBoolField(r.type, r.fields, "muted", false, muted)) return;
    mixer(r).setMute(uint32_t(channel), muted);
    broadcastChange(r.server, echoedRequest(r.fields, {"channel", "muted"}));
    printOutLine("[vocari-engine] set_mute ch" + std::to_string(channel) + " -> " + mutedWord(muted));
}

void handleMuteCue(WireRequest& r) {
    int32_t channel = 0;
    bool muted = false, talk = false;
    if (!readChannel(r, channel)) return;
    if (!readBoolField(r.type, r.fields, "muted", false, muted)) return;
    if (!readBoolField(r.type, r.fields, "talk", false, talk)) return;
    // The two switches are folded into one mode, because the mix thread takes the cue as a single
    // word of mode + 4 x channel: mode 2 on channel 3 is 14. The mode must stay below 4 or it
    // would run into the channel. A cue changes no kept state, so nothing is broadcast.
    setMuteCue(mixer(r), muteCueMode(muted, talk), channel);
}

void handleSetInputMono(WireRequest& r) {
    int32_t channel = 0;
    bool mono = false;
    if (!readChannel(r, channel) || !readBoolField(r.type, r.fields, "mono", false, mono)) return;
    mixer(r).setInputMono(uint32_t(channel), mono);
    broadcastChange(r.server, echoedRequest(r.fields, {"channel", "mono"}));
    printOutLine("[vocari-engine] set_input_mono ch" + std::to_string(channel) + " -> " + (mono ? "MONO" : "stereo"));
}

void handleSetMuteOutput(WireRequest& r) {
    int32_t strip = 0;
    bool muted = false;
    if (!readStrip(r, strip) || !readBoolField(r.type, r.fields, "muted", false, muted)) return;
    mixer(r).setOutputMute(uint32_t(strip), muted);
    broadcastChange(r.server, echoedRequest(r.fields, {"strip", "muted"}));
    printOutLine("[vocari-engine] set_mute_output strip" + std::to_string(strip) + " -> " + mutedWord(muted));
}

void handleSetSolo(WireRequest& r) {
    int32_t channel = 0;
    bool soloed = false;
    if (!readChannel(r, channel) || !readBoolField(r.type, r.fields, "soloed", false, soloed)) return;
    mixer(r).setSolo(uint32_t(channel), soloed);
    // The broadcast is the only trace of this change, as no line is printed for a solo.
    broadcastChange(r.server, echoedRequest(r.fields, {"channel", "soloed"}));
}
