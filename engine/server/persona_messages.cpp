// The persona requests: read and check every field, hand a PersonaConfig or
// a value to the engine, and keep the server's persona shadow. Building and
// swapping voices happens on the engine's voice build worker; refusals print
// one "[persona] REFUSED" line and send nothing.
#include <filesystem>

#include "engine/persona/model_dir.h"
#include "engine/persona/model_file_check.h"
#include "engine/server/chain_description.h"
#include "engine/base/console_line.h"
#include "engine/server/change_echo.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/message_handlers.h"
#include "engine/server/persona_fields.h"
#include "engine/server/wire_fields.h"

namespace {

struct ModelKey {
    const char* key;
    const char* defaultFile;
    std::string PersonaConfig::*field;
};

const ModelKey kModelKeys[] = {
    {"contentOnnx", "vec-768-layer-12.onnx", &PersonaConfig::contentOnnx},
    {"rmvpeOnnx", "rmvpe.onnx", &PersonaConfig::rmvpeOnnx},
    {"genOnnx", "personavoices_e150_synth.onnx", &PersonaConfig::genOnnx},
    {"melBasisBin", "mel_basis.bin", &PersonaConfig::melBasisBin},
    {"retrievalBin", "retrieval_big.bin", &PersonaConfig::retrievalBin},
    {"centroidsBin", "ivf_centroids.bin", &PersonaConfig::centroidsBin},
    {"assignBin", "ivf_assign.bin", &PersonaConfig::assignBin},
    {"fcpeOnnx", "fcpe.onnx", &PersonaConfig::fcpeOnnx},
};

// A value of another JSON kind fails the request with a JSON error.
std::string textMember(const nlohmann::json& request, const char* key, const std::string& fallback) {
    const auto it = request.find(key);
    return it == request.end() ? fallback : it->get<std::string>();
}

std::string resolveModelFile(const nlohmann::json& request, const std::string& folder, const ModelKey& k) {
    const std::string value = textMember(request, k.key, "");
    if (value.empty()) return folder + k.defaultFile;
    if (value.find('\\') != std::string::npos || value.find('/') != std::string::npos) return value;
    return folder + value;
}

PersonaConfig configWithModels(const nlohmann::json& request, const std::string& folder) {
    PersonaConfig config;
    for (const ModelKey& k : kModelKeys) config.*k.field = resolveModelFile(request, folder, k);
    return config;
}

// A model path that names no regular file (a FIFO above all, whose open waits
// for ever) is refused here, before the voice build worker could stall on it.
bool modelFilesOpenable(const PersonaRefusal& context, const PersonaConfig& config) {
    for (const ModelKey& k : kModelKeys) {
        const std::string refusal = modelFileRefusal(config.*k.field);
        if (!refusal.empty()) return refusePersona(context, std::string(k.key) + " " + refusal);
    }
    return true;
}

// A model path past its bound is refused before any copy of it is made.
bool modelPathsFit(const PersonaRefusal& context, const nlohmann::json& request) {
    for (const ModelKey& k : kModelKeys)
        if (textTooLong(request, k.key, kMaxPathBytes))
            return refusePersona(context, tooLongReason(k.key, kMaxPathBytes));
    return true;
}

// Empty when both voice ids are within their bound, else the refusal's reason.
std::string voiceIdTooLong(const nlohmann::json& request) {
    for (const char* key : {"dspVoiceId", "voiceId"})
        if (textTooLong(request, key, kMaxVoiceIdBytes)) return tooLongReason(key, kMaxVoiceIdBytes);
    return {};
}

bool folderExists(const std::string& folder) {
    std::error_code error;
    return std::filesystem::is_directory(folder, error);
}

PersonaControl& personaOf(WireRequest& r) { return *r.server.persona; }

// Reads "channel" and the value fields of the three live setters.
bool readSetterChannel(WireRequest& r, int32_t& channel, PersonaRefusal& context) {
    if (!readPersonaChannel(r.type, r.json, channel)) return false;
    context = PersonaRefusal{r.type, channel, kPersonaLiveTail};
    return true;
}

}  // namespace

void handlePersonaEnable(WireRequest& r) {
    int32_t channel = 0;
    if (!readPersonaChannel(r.type, r.json, channel)) return;
    const PersonaRefusal context{r.type, channel, kPersonaBuildTail};
    if (!modelPathsFit(context, r.json)) return;
    const std::string folder = resolveModelDir();
    PersonaConfig config = configWithModels(r.json, folder);
    bool aiChain = false;
    const bool accepted = readPersonaSettings(context, r.json, config) &&
                          readPersonaBool(context, r.json, "dspMode", false, config.dspMode) &&
                          readPersonaBool(context, r.json, "aiChain", false, aiChain);
    // The ids go into the shadow, every snapshot and a broadcast to every
    // client: one past its bound is never copied.
    const std::string idTooLong = voiceIdTooLong(r.json);
    if (idTooLong.empty()) {
        config.dspVoiceId = textMember(r.json, "dspVoiceId", "");
        config.voiceId = textMember(r.json, "voiceId", config.dspVoiceId);
    }
    if (!accepted) return;
    if (!idTooLong.empty()) {
        refusePersona(context, idTooLong);
        return;
    }
    if (r.json.contains("chain")) {
        if (!readChainDescription(r.json["chain"], config.chain, &context, nullptr)) return;
        config.hasChain = true;
        config.dspMode = !aiChain;
    }
    if (!config.dspMode) {
        if (!checkSpeakerId(r.type, channel, config.speakerId) || !modelFilesOpenable(context, config)) return;
        if (!folderExists(folder))
            printOutLine("[persona] WARNING: model dir not found: " + folder +
                         " (set VOCARI_MODEL_DIR to the folder that holds the voice models)");
    }
    personaOf(r).requestPersona(channel, config);
    {
        std::lock_guard<std::mutex> lock(r.server.personaShadowMutex);
        PersonaShadow& shadow = r.server.personaShadow[size_t(channel)];
        shadow = PersonaShadow{true, config.dspMode, config.dspVoiceId, config.speakerId, config.voiceId};
        r.server.mixerDirty.store(true, std::memory_order_relaxed);
    }
    nlohmann::json message = {{"type", "state_changed"},
                              {"change",
                               {{"channel", channel},
                                {"dspMode", config.dspMode},
                                {"dspVoiceId", config.dspVoiceId},
                                {"type", "persona_enable"},
                                {"voiceId", config.voiceId}}}};
    r.server.broadcast(dumpCompact(message));
}

void handlePersonaPrewarm(WireRequest& r) {
    const PersonaRefusal context{r.type, -1, kPersonaBuildTail};
    if (!modelPathsFit(context, r.json)) return;
    const std::string folder = resolveModelDir();
    PersonaConfig config = configWithModels(r.json, folder);
    bool parkDefault = true;
    if (!readPersonaSettings(context, r.json, config) ||
        !readPersonaBool(context, r.json, "parkDefault", true, parkDefault) ||
        !checkSpeakerId(r.type, -1, config.speakerId) || !modelFilesOpenable(context, config))
        return;
    if (!folderExists(folder))
        printOutLine("[persona] WARNING: model dir not found: " + folder + " \u2014 pre-warm will report failed");
    personaOf(r).prewarmPersona(config, parkDefault);
}

void handlePersonaDisable(WireRequest& r) {
    int32_t channel = 0;
    if (!readPersonaChannel(r.type, r.json, channel)) return;
    personaOf(r).disablePersona(channel);
    {
        std::lock_guard<std::mutex> lock(r.server.personaShadowMutex);
        r.server.personaShadow[size_t(channel)].enabled = false;
    }
    broadcastChange(r.server, echoedRequest(r.json, {"channel"}));
}

void handlePersonaSetIndexRate(WireRequest& r) {
    int32_t channel = 0;
    PersonaRefusal context;
    double rate = 0.0;
    if (!readSetterChannel(r, channel, context)) return;
    if (!readPersonaFloat(context, r.json, "indexRate", 0.0, 1.0, "0 to 1", true, 0.0, rate)) return;
    (void)personaOf(r).setPersonaIndexRate(channel, float(rate));
}

void handlePersonaSetPitch(WireRequest& r) {
    int32_t channel = 0, pitch = 0;
    PersonaRefusal context;
    if (!readSetterChannel(r, channel, context)) return;
    if (!readPersonaInt(context, r.json, "pitch", -48, 48, true, 0, pitch)) return;
    (void)personaOf(r).setPersonaPitch(channel, pitch);
}

void handlePersonaSetDspParam(WireRequest& r) {
    int32_t channel = 0, index = 0;
    PersonaRefusal context;
    double value = 0.0;
    if (!readSetterChannel(r, channel, context)) return;
    if (!readPersonaInt(context, r.json, "controlIndex", 0, 7, true, 0, index)) return;
    if (!readPersonaFloat(context, r.json, "value", -kFloatFieldMax, kFloatFieldMax, kFloatRangeText, true, 0.0, value))
        return;
    (void)personaOf(r).setPersonaControl(channel, index, float(value));
}
