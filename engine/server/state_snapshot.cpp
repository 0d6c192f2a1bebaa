/*
 * Builds one JSON message describing the current mixer, persona and app topic state, and replies
 * with it to the client that asked. The mixer's shadow is copied once, and the channel, output and
 * route lists are made from that copy, so they agree with one another. Persona entries are read
 * under their own mutex, while alignment and the mono and side settings come from separate calls
 * on the mixer.
 */
#include "engine/server/state_snapshot.h"

#include <mutex>

#include "engine/server/engine_server.h"
#include "engine/server/message_handlers.h"

namespace {
// An entry's position in the array is its channel number, so no channel may be skipped. Mono and
// side are asked of the mixer by that index; the other values come from the copied shadow.
nlohmann::json channelsOf(MixerControl& mixer, const MixerShadow& shadow) {
    nlohmann::json channels = nlohmann::json::array();
    for (uint32_t c = 0; c < shadow.channels.size(); ++c) {
        const MixerShadow::Channel& ch = shadow.channels[c];
        channels.push_back({{"volume", double(ch.volume)},
                            {"muted", ch.muted != 0},
                            {"soloed", ch.soloed != 0},
                            {"offsetMs", int32_t(ch.offsetMs)},
                            {"mono", mixer.inputMono(c)},
                            {"side", mixer.inputSide(c)}});
    }
    return channels;
}

nlohmann::json outputsOf(const MixerShadow& shadow) {
    nlohmann::json outputs = nlohmann::json::array();
    for (const MixerShadow::Output& out : shadow.outputs)
        outputs.push_back({{"volume", double(out.volume)}, {"muted", out.muted != 0}});
    return outputs;
}

// Only the routes that differ from the default (off at unity gain), channel-major.
nlohmann::json routesOf(const MixerShadow& shadow) {
    nlohmann::json routes = nlohmann::json::array();
    for (uint32_t c = 0; c < kEngineChannels; ++c) {
        for (uint32_t s = 0; s < kEngineOutputs; ++s) {
            const MixerShadow::Route& route = shadow.routes.at(c, s);
            // Both conditions must hold to leave a route out: one that is off with gain 0.5 is
            // still listed, so its gain isn't lost. As the list has gaps, each entry carries its
            // own channel and strip numbers.
            if (!route.enabled && route.gain == 1.0f) continue;
            routes.push_back(
                {{"channel", c}, {"enabled", route.enabled != 0}, {"gain", double(route.gain)}, {"strip", s}});
        }
    }
    return routes;
}

nlohmann::json personaOf(EngineServer& server) {
    nlohmann::json persona = nlohmann::json::array();
    // Held until the array is built, since the loop reads the shared entries in place.
    std::lock_guard<std::mutex> lock(server.personaShadowMutex);
    for (const PersonaShadow& entry : server.personaShadow)
        persona.push_back({{"enabled", entry.enabled},
                           {"dspMode", entry.dspMode},
                           {"dspVoiceId", entry.dspVoiceId},
                           {"voiceId", entry.voiceId}});
    return persona;
}
}  // namespace

std::string buildStateSnapshot(EngineServer& server) {
    // The server must already have its mixer control; the pointer is used without a check.
    MixerControl& mixer = *server.control;
    const MixerShadow shadow = mixer.copyMixerShadow();
    nlohmann::json snapshot = {{"type", "state_snapshot"}};
    snapshot["channels"] = channelsOf(mixer, shadow);
    snapshot["outputs"] = outputsOf(shadow);
    snapshot["routes"] = routesOf(shadow);
    snapshot["persona"] = personaOf(server);
    snapshot["app"] = appTopicsJson(server.appTopics);
    snapshot["channelAlign"] = mixer.channelAlign();
    nlohmann::json buses = nlohmann::json::array();
    // The place in the array is the bus number, 0 to 5.
    for (uint32_t b = 0; b < 6; ++b) buses.push_back(mixer.busAlign(b));
    snapshot["busAlign"] = buses;
    return dumpCompact(snapshot);
}

void handleStateSnapshot(WireRequest& r) { reply(r, buildStateSnapshot(r.server)); }
