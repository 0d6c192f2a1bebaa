#include "engine/server/chain_description.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_fields.h"
#include "engine/voices/apply_voice.h"

namespace {

constexpr double kFloatMax = 3.4028234663852886e38;

// The refusal route of one reading.
struct ChainReading {
    const PersonaRefusal* context;
    std::string* errorOut;
    bool refuse(const std::string& reason) const { return refuseChainField(context, errorOut, reason); }
};

std::string kindOf(const nlohmann::json& v) { return v.type_name(); }

// Missing: true with `array` null. Present: every element must be an object.
bool readChainArray(const nlohmann::json& object, const char* key, const std::string& path, const ChainReading& r,
                    const nlohmann::json*& array) {
    array = findField(object, key);
    if (!array) return true;
    if (!array->is_array()) return r.refuse(path + " is a JSON " + kindOf(*array) + ", not an array");
    for (size_t i = 0; i < array->size(); ++i) {
        const nlohmann::json& element = (*array)[i];
        if (!element.is_object())
            return r.refuse(path + "[" + std::to_string(i) + "] is a JSON " + kindOf(element) + ", not an object");
    }
    return true;
}

bool readChainInt(const nlohmann::json& object, const char* key, const std::string& path, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, const ChainReading& r, int32_t& out) {
    const JsonIntegerRead read = readJsonInteger(object, key, path.c_str());
    if (!read.present) {
        if (required) return r.refuse(path + " is missing");
        out = defaultValue;
        return true;
    }
    if (!read.isInteger) return r.refuse(read.reason);
    if (read.overflow || read.value < min || read.value > max)
        return r.refuse(path + " " + read.valueText + " is outside " + std::to_string(min) + " to " +
                        std::to_string(max));
    out = int32_t(read.value);
    return true;
}

bool readChainFloat(const nlohmann::json& object, const char* key, const std::string& path, float defaultValue,
                    const ChainReading& r, float& out) {
    const nlohmann::json* value = findField(object, key);
    if (!value) {
        out = defaultValue;
        return true;
    }
    if (!value->is_number()) return r.refuse(path + " is a JSON " + kindOf(*value) + ", not a number");
    const double d = value->get<double>();
    if (!std::isfinite(d) || d < -kFloatMax || d > kFloatMax) {
        char text[40];
        std::snprintf(text, sizeof text, "%g", d);
        return r.refuse(path + " " + text + " is outside the range of a float");
    }
    out = float(d);
    return true;
}

bool readChainString(const nlohmann::json& object, const char* key, const std::string& path,
                     const std::string& defaultValue, const ChainReading& r, std::string& out) {
    // The chain stays with the voice for as long as it plays.
    std::string reason;
    out = defaultValue;
    // Read outside any request, the chain's texts are asked for under this name.
    static const std::string kNoRequest = "chain";
    const std::string& type = r.context ? r.context->what : kNoRequest;
    if (readBoundedText(type, object, key, kMaxVoiceIdBytes, out, reason, path.c_str()) != TextRead::refused)
        return true;
    return r.refuse(reason);
}

bool readParams(const nlohmann::json& node, const std::string& nodePath, const ChainReading& r, ChainNode& out) {
    const nlohmann::json* params = nullptr;
    if (!readChainArray(node, "params", nodePath + ".params", r, params)) return false;
    if (!params) return true;
    for (size_t k = 0; k < params->size(); ++k) {
        const std::string path = nodePath + ".params[" + std::to_string(k) + "]";
        const nlohmann::json& p = (*params)[k];
        ChainParam param;
        if (!readChainInt(p, "paramIdx", path + ".paramIdx", 0, 2147483647, true, 0, r, param.paramIdx)) return false;
        if (!readChainFloat(p, "value", path + ".value", 0.0f, r, param.value)) return false;
        out.params.push_back(param);
    }
    return true;
}

bool readBands(const nlohmann::json& node, const std::string& nodePath, const ChainReading& r, ChainNode& out) {
    const nlohmann::json* bands = nullptr;
    if (!readChainArray(node, "bands", nodePath + ".bands", r, bands)) return false;
    if (!bands) return true;
    for (size_t b = 0; b < bands->size(); ++b) {
        const std::string path = nodePath + ".bands[" + std::to_string(b) + "]";
        const nlohmann::json& j = (*bands)[b];
        ChainBand band;
        if (!readChainInt(j, "bandType", path + ".bandType", INT32_MIN, INT32_MAX, false, 0, r, band.bandType))
            return false;
        if (!readChainFloat(j, "frequency", path + ".frequency", 1000.0f, r, band.frequency)) return false;
        if (!readChainFloat(j, "gainDb", path + ".gainDb", 0.0f, r, band.gainDb)) return false;
        if (!readChainFloat(j, "Q", path + ".Q", 1.0f, r, band.Q)) return false;
        out.bands.push_back(band);
    }
    return true;
}

bool readNodes(const nlohmann::json& chain, const ChainReading& r, VoicePreset& out) {
    const nlohmann::json* nodes = nullptr;
    if (!readChainArray(chain, "nodes", "chain.nodes", r, nodes)) return false;
    if (!nodes) return r.refuse("chain.nodes is missing");
    if (nodes->empty()) return r.refuse("chain.nodes is empty");
    // Every node is built, prepared and warmed up on the voice build worker:
    // a client's chain gets no more of them than any other chain may hold.
    if (nodes->size() > kMaxChainNodes)
        return r.refuse("chain.nodes holds " + std::to_string(nodes->size()) + "; a voice has " +
                        std::to_string(kMaxChainNodes) + " at most");
    for (size_t i = 0; i < nodes->size(); ++i) {
        const std::string path = "chain.nodes[" + std::to_string(i) + "]";
        const nlohmann::json& j = (*nodes)[i];
        ChainNode node;
        int32_t type = 0;
        if (!readChainInt(j, "nodeType", path + ".nodeType", 0, 39, true, 0, r, type)) return false;
        node.nodeType = NodeType(type);
        if (!readParams(j, path, r, node) || !readBands(j, path, r, node)) return false;
        out.nodes.push_back(std::move(node));
    }
    return true;
}

bool readControls(const nlohmann::json& chain, const ChainReading& r, VoicePreset& out) {
    const nlohmann::json* controls = nullptr;
    if (!readChainArray(chain, "controls", "chain.controls", r, controls)) return false;
    if (!controls) return true;
    if (controls->size() > 8)
        return r.refuse("chain.controls holds " + std::to_string(controls->size()) + "; a voice has 8 at most");
    const int64_t lastNode = int64_t(out.nodes.size()) - 1;
    for (size_t i = 0; i < controls->size(); ++i) {
        const std::string path = "chain.controls[" + std::to_string(i) + "]";
        const nlohmann::json& j = (*controls)[i];
        ChainControl c;
        if (!readChainString(j, "label", path + ".label", "", r, c.label)) return false;
        if (!readChainFloat(j, "min", path + ".min", 0.0f, r, c.min)) return false;
        if (!readChainFloat(j, "max", path + ".max", 1.0f, r, c.max)) return false;
        if (!readChainFloat(j, "default", path + ".default", 0.0f, r, c.defaultValue)) return false;
        if (!readChainInt(j, "node", path + ".node", 0, lastNode, true, 0, r, c.node)) return false;
        if (!readChainInt(j, "param", path + ".param", 0, 2147483647, true, 0, r, c.param)) return false;
        c.reserved = 0;
        out.controls.push_back(std::move(c));
    }
    return true;
}

}  // namespace

bool readChainDescription(const nlohmann::json& chain, VoicePreset& out, const PersonaRefusal* context,
                          std::string* errorOut) {
    out = VoicePreset{};
    const ChainReading r{context, errorOut};
    if (!chain.is_object()) return r.refuse("chain is a JSON " + kindOf(chain) + ", not an object");
    if (!readNodes(chain, r, out) || !readControls(chain, r, out)) return false;
    if (!readChainString(chain, "id", "chain.id", "inline", r, out.id)) return false;
    return readChainString(chain, "name", "chain.name", "", r, out.name);
}
