// The persona requests: read and check every field, hand a PersonaConfig or
// a value to the engine, and keep the server's persona shadow. Building and
// swapping voices happens on the engine's voice build worker; refusals print
// one "[persona] REFUSED" line and send nothing.
#include <array>
#include <filesystem>
#include <iterator>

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

// Ties a request key to its default file name and to the config member that receives the path. The
// member pointer lets one loop fill or check the whole set, so a new model file needs a new row
// and no new branch.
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

// Empty text selects the default file in the folder, a bare name is looked up in the folder, and a
// value with a slash or backslash is used as sent. No separator is added when joining, so folder
// has to end with one.
std::string resolveModelFile(const std::string& value, const std::string& folder, const ModelKey& k) {
    if (value.empty()) return folder + k.defaultFile;
    if (value.find('\\') != std::string::npos || value.find('/') != std::string::npos) return value;
    return folder + value;
}

// The model paths as sent, in the order of kModelKeys; a path past its bound
// is refused before any copy of it is made.
using ModelPaths = std::array<std::string, std::size(kModelKeys)>;
bool readModelPaths(const PersonaRefusal& context, const RequestFields& request, ModelPaths& out) {
    for (size_t i = 0; i < out.size(); ++i) {
        std::string reason;
        // Any result but a refusal passes; a path left empty here becomes the default file in
        // resolveModelFile.
        if (request.text(kModelKeys[i].key, kMaxPathBytes, out[i], reason) == TextRead::refused)
            return refusePersona(context, reason);
    }
    return true;
}

PersonaConfig configWithModels(const ModelPaths& paths, const std::string& folder) {
    PersonaConfig config;
    // paths[i] and kModelKeys[i] belong together by index, so the two must keep the same order.
    for (size_t i = 0; i < paths.size(); ++i)
        config.*kModelKeys[i].field = resolveModelFile(paths[i], folder, kModelKeys[i]);
    return config;
}

// A model path that names no regular file (a FIFO above all, whose open waits
// for ever) is refused here, before the voice build worker could stall on it.
bool modelFilesOpenable(const PersonaRefusal& context, const PersonaConfig& config) {
    for (const ModelKey& k : kModelKeys) {
        // An empty text means the file is acceptable; otherwise it completes a sentence that
        // starts with the request key.
        const std::string refusal = modelFileRefusal(config.*k.field);
        if (!refusal.empty()) return refusePersona(context, std::string(k.key) + " " + refusal);
    }
    return true;
}

// The ids go into the shadow, every snapshot and a broadcast to every client:
// one past its bound is never copied. "voiceId" defaults to "dspVoiceId".
bool readVoiceIds(const RequestFields& request, PersonaConfig& config, std::string& reason) {
    if (request.text("dspVoiceId", kMaxVoiceIdBytes, config.dspVoiceId, reason) == TextRead::refused)
        return false;
    // Must come before the next read, which replaces this default when the request has its own
    // voiceId.
    config.voiceId = config.dspVoiceId;
    return request.text("voiceId", kMaxVoiceIdBytes, config.voiceId, reason) != TextRead::refused;
}

bool folderExists(const std::string& folder) {
    std::error_code error;
    // The error_code overload makes a failed lookup count as no folder instead of throwing out of
    // the handler.
    return std::filesystem::is_directory(folder, error);
}

PersonaControl& personaOf(WireRequest& r) { return *r.server.persona; }

// Reads "channel" and the value fields of the three live setters.
bool readSetterChannel(WireRequest& r, int32_t& channel, PersonaRefusal& context) {
    // On failure the refusal is already printed and context stays unset, so callers simply return.
    if (!readPersonaChannel(r.type, r.fields, channel)) return false;
    context = PersonaRefusal{r.type, channel, kPersonaLiveTail};
    return true;
}

}  // namespace

// Checks the whole request before acting, then asks the engine for the voice, records the request
// in the shadow and tells the clients. Every refusal returns before requestPersona, which is what
// makes the printed tail true: nothing was built and nothing playing changed.
void handlePersonaEnable(WireRequest& r) {
    int32_t channel = 0;
    if (!readPersonaChannel(r.type, r.fields, channel)) return;
    const PersonaRefusal context{r.type, channel, kPersonaBuildTail};
    ModelPaths paths;
    if (!readModelPaths(context, r.fields, paths)) return;
    const std::string folder = resolveModelDir();
    PersonaConfig config = configWithModels(paths, folder);
    bool aiChain = false;
    // The && chain stops at the first refused field, so at most one line is printed for it.
    const bool accepted = readPersonaSettings(context, r.fields, config) &&
                          readPersonaBool(context, r.fields, "dspMode", false, config.dspMode) &&
                          readPersonaBool(context, r.fields, "aiChain", false, aiChain);
    std::string idRefusal;
    // The ids are read without printing. Their refusal is held back until the other fields are
    // known to be good, so a request with both kinds of error reports the settings error alone.
    const bool idsRead = readVoiceIds(r.fields, config, idRefusal);
    if (!accepted) return;
    if (!idsRead) {
        refusePersona(context, idRefusal);
        return;
    }
    // A chain overrides the dspMode field: the mode then follows aiChain alone. With a chain and
    // no aiChain the request is DSP even if it sent dspMode false.
    if (const RequestFields chain = r.fields.object("chain"); chain.present()) {
        if (!readChainDescription(chain, config.chain, &context, nullptr)) return;
        config.hasChain = true;
        config.dspMode = !aiChain;
    }
    // Speaker row and model files are checked for AI conversion alone, including a chain with
    // aiChain set; a DSP voice is accepted without them.
    if (!config.dspMode) {
        if (!checkSpeakerId(r.type, channel, config.speakerId) || !modelFilesOpenable(context, config)) return;
        // A missing folder warns but does not refuse, because the model paths may point elsewhere
        // and have passed their own check above.
        if (!folderExists(folder))
            printOutLine("[persona] WARNING: model dir not found: " + folder +
                         " (set VOCARI_MODEL_DIR to the folder that holds the voice models)");
    }
    personaOf(r).requestPersona(channel, config);
    {
        std::lock_guard<std::mutex> lock(r.server.personaShadowMutex);
        PersonaShadow& shadow = r.server.personaShadow[size_t(channel)];
        // The whole entry is replaced, so no id from an earlier voice on the channel survives. The
        // lock keeps the mixer line from reading half-written strings.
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
    // Sent after the lock's block has ended and built from the local config, so the mutex is not
    // held during the broadcast.
    r.server.broadcast(dumpCompact(message));
}

// Works on no channel, so refusals carry -1, and neither the shadow nor the clients are touched.
void handlePersonaPrewarm(WireRequest& r) {
    const PersonaRefusal context{r.type, -1, kPersonaBuildTail};
    ModelPaths paths;
    if (!readModelPaths(context, r.fields, paths)) return;
    const std::string folder = resolveModelDir();
    PersonaConfig config = configWithModels(paths, folder);
    bool parkDefault = true;
    // The order matters: checkSpeakerId needs the speaker that readPersonaSettings stores, and the
    // file checks come last, after the cheaper field checks.
    if (!readPersonaSettings(context, r.fields, config) ||
        !readPersonaBool(context, r.fields, "parkDefault", true, parkDefault) ||
        !checkSpeakerId(r.type, -1, config.speakerId) || !modelFilesOpenable(context, config))
        return;
    if (!folderExists(folder))
        printOutLine("[persona] WARNING: model dir not found: " + folder + " \u2014 pre-warm will report failed");
    personaOf(r).prewarmPersona(config, parkDefault);
}

void handlePersonaDisable(WireRequest& r) {
    int32_t channel = 0;
    if (!readPersonaChannel(r.type, r.fields, channel)) return;
    personaOf(r).disablePersona(channel);
    {
        std::lock_guard<std::mutex> lock(r.server.personaShadowMutex);
        // Clearing the flag is enough to make the mixer line show "off"; the ids stay until the
        // next enable replaces the entry.
        r.server.personaShadow[size_t(channel)].enabled = false;
    }
    broadcastChange(r.server, echoedRequest(r.fields, {"channel"}));
}

void handlePersonaSetIndexRate(WireRequest& r) {
    int32_t channel = 0;
    PersonaRefusal context;
    double rate = 0.0;
    if (!readSetterChannel(r, channel, context)) return;
    // The field is required, so the 0.0 default is never stored: a request without a rate is
    // refused instead of setting the rate to zero.
    if (!readPersonaFloat(context, r.fields, "indexRate", 0.0, 1.0, "0 to 1", true, 0.0, rate)) return;
    (void)personaOf(r).setPersonaIndexRate(channel, float(rate));
}

void handlePersonaSetPitch(WireRequest& r) {
    int32_t channel = 0, pitch = 0;
    PersonaRefusal context;
    if (!readSetterChannel(r, channel, context)) return;
    // The same -48 to 48 limit as f0UpKey at enable time, so a live change can't go beyond what an
    // enable accepts.
    if (!readPersonaInt(context, r.fields, "pitch", -48, 48, true, 0, pitch)) return;
    (void)personaOf(r).setPersonaPitch(channel, pitch);
}

void handlePersonaSetDspParam(WireRequest& r) {
    int32_t channel = 0, index = 0;
    PersonaRefusal context;
    double value = 0.0;
    if (!readSetterChannel(r, channel, context)) return;
    if (!readPersonaInt(context, r.fields, "controlIndex", 0, 7, true, 0, index)) return;
    // The value is bounded to the float field limits before it is narrowed to float below; its
    // meaning per control is left to the engine.
    if (!readPersonaFloat(context, r.fields, "value", -kFloatFieldMax, kFloatFieldMax, kFloatRangeText, true, 0.0, value))
        return;
    (void)personaOf(r).setPersonaControl(channel, index, float(value));
}
