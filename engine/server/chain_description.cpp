/*
 * Turns the JSON of a client's voice into a VoicePreset, checking each member on the way. The
 * nodes come first, each with its params and bands, then the controls, which point at nodes by
 * index, then the id and name. Each reader returns false at the first bad member and its callers
 * stop there, so one refusal is reported. The path grows with the nesting and is passed down for
 * the reason text. A ChainReading carries the place to report to through all of them.
 */
#include "engine/server/chain_description.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "engine/dsp/node_state_record.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/wire_fields.h"
#include "engine/voices/apply_voice.h"

namespace {

// The largest finite float, held as a double. Converting a double beyond it to float is undefined,
// so numbers are checked against it first.
constexpr double kFloatMax = 3.4028234663852886e38;

// The refusal route of one reading.
struct ChainReading {
    // Both pointers are borrowed for one reading and handed to refuseChainField as they came.
    const PersonaRefusal* context;
    std::string* errorOut;
    bool refuse(const std::string& reason) const { return refuseChainField(context, errorOut, reason); }
};

// Missing: true. Present: no more elements than its read's bound, which is
// what `holder` ("a voice", "a node") has at most, and every one an object.
// The count comes first, so no element past the bound is looked at.
bool checkChainArray(const RequestFields& array, const std::string& path, const char* holder,
                     const ChainReading& r) {
    if (!array.present()) return true;
    if (!array.isArray()) return r.refuse(path + " is a JSON " + array.kind() + ", not an array");
    // size() stops at the read's bound while elementsHeld() counts what the client sent, so the
    // two differ only when there are too many. With a bound of 8 and 9 elements sent, they are 8
    // and 9, and size() is then the limit to name in the message.
    if (array.elementsHeld() > array.size())
        return r.refuse(path + " holds " + std::to_string(array.elementsHeld()) + "; " + holder + " has " +
                        std::to_string(array.size()) + " at most");
    for (size_t i = 0; i < array.size(); ++i) {
        const RequestFields element = array.element(i);
        if (!element.isObject())
            return r.refuse(path + "[" + std::to_string(i) + "] is a JSON " + element.kind() + ", not an object");
    }
    return true;
}

// Reads one integer into `out`. A missing member is refused when `required`, else it takes
// `defaultValue`, which is not checked against the range. `min` and `max` must themselves fit in
// int32_t, because the accepted value is narrowed to that at the end.
bool readChainInt(const RequestFields& object, const char* key, const std::string& path, int64_t min, int64_t max,
                  bool required, int32_t defaultValue, const ChainReading& r, int32_t& out) {
    const JsonIntegerRead read = object.integer(key, min, max, path.c_str());
    if (!read.present) {
        if (required) return r.refuse(path + " is missing");
        out = defaultValue;
        return true;
    }
    if (!read.isInteger) return r.refuse(read.reason);
    if (!read.inRange)
        return r.refuse(path + " " + read.valueText + " is outside " + std::to_string(min) + " to " +
                        std::to_string(max));
    out = int32_t(read.value);
    return true;
}

bool readChainFloat(const RequestFields& object, const char* key, const std::string& path, float defaultValue,
                    const ChainReading& r, float& out) {
    const NumberRead read = object.number(key, -kFloatMax, kFloatMax, path.c_str());
    // A null kind means the member is missing, which is no error for a float. This has to be
    // tested first, as the message below puts the kind into its text.
    if (!read.kind) {
        out = defaultValue;
        return true;
    }
    if (!read.isNumber) return r.refuse(path + " is a JSON " + read.kind + ", not a number");
    if (!read.inRange) {
        char text[40];
        // The value is still a double here, so 1e39 is reported as "1e+39". With "%g" the longest
        // finite number, such as -1.79769e+308, takes 13 characters and fits the buffer.
        std::snprintf(text, sizeof text, "%g", read.value);
        return r.refuse(path + " " + text + " is outside the range of a float");
    }
    // Precision may be lost: 0.1 is rounded to the nearest float, and a value too small for one,
    // such as 1e-50, becomes 0.
    out = float(read.value);
    return true;
}

bool readChainString(const RequestFields& object, const char* key, const std::string& path,
                     const std::string& defaultValue, const ChainReading& r, std::string& out) {
    // The chain stays with the voice for as long as it plays.
    std::string reason;
    // The default goes in before the read because a missing member is not a refusal: the function
    // then returns true with what `out` already holds.
    out = defaultValue;
    if (object.text(key, kMaxVoiceIdBytes, out, reason, path.c_str()) != TextRead::refused) return true;
    return r.refuse(reason);
}

// A node is given no more params and bands than its stored settings hold,
// which every node's parameter table and band list fit in.
bool readParams(const RequestFields& node, const std::string& nodePath, const ChainReading& r, ChainNode& out) {
    const std::string paramsPath = nodePath + ".params";
    const RequestFields params = node.array("params", NodeStateRecord::kMaxParams, paramsPath.c_str());
    if (!checkChainArray(params, paramsPath, "a node", r)) return false;
    for (size_t k = 0; k < params.size(); ++k) {
        const std::string path = nodePath + ".params[" + std::to_string(k) + "]";
        const RequestFields p = params.element(k);
        ChainParam param;
        // The index is required, since a value without one has no target; the value itself may be
        // missing and is then 0.
        if (!readChainInt(p, "paramIdx", path + ".paramIdx", 0, 2147483647, true, 0, r, param.paramIdx)) return false;
        if (!readChainFloat(p, "value", path + ".value", 0.0f, r, param.value)) return false;
        out.params.push_back(param);
    }
    return true;
}

bool readBands(const RequestFields& node, const std::string& nodePath, const ChainReading& r, ChainNode& out) {
    const std::string bandsPath = nodePath + ".bands";
    const RequestFields bands = node.array("bands", NodeStateRecord::kMaxBands, bandsPath.c_str());
    if (!checkChainArray(bands, bandsPath, "a node", r)) return false;
    for (size_t b = 0; b < bands.size(); ++b) {
        const std::string path = nodePath + ".bands[" + std::to_string(b) + "]";
        const RequestFields j = bands.element(b);
        // Every member of a band is optional: an empty object gives type 0, frequency 1000, gain 0
        // and Q 1. A member that is present but bad is still refused rather than replaced by its
        // default.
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

bool readNodes(const RequestFields& chain, const ChainReading& r, VoicePreset& out) {
    // Every node is built, prepared and warmed up on the voice build worker:
    // a client's chain gets no more of them than any other chain may hold.
    const RequestFields nodes = chain.array("nodes", kMaxChainNodes, "chain.nodes");
    if (!checkChainArray(nodes, "chain.nodes", "a voice", r)) return false;
    // checkChainArray lets a missing array through, which suits params, bands and controls, but a
    // voice needs at least one node. readControls also relies on the list not being empty.
    if (!nodes.present()) return r.refuse("chain.nodes is missing");
    if (nodes.size() == 0) return r.refuse("chain.nodes is empty");
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::string path = "chain.nodes[" + std::to_string(i) + "]";
        const RequestFields j = nodes.element(i);
        ChainNode node;
        int32_t type = 0;
        // The number is read into a plain integer and checked before the cast, so no value outside
        // 0 to 39 becomes a NodeType. A new node type above 39 needs this bound raised before a
        // client's chain can use it.
        if (!readChainInt(j, "nodeType", path + ".nodeType", 0, 39, true, 0, r, type)) return false;
        node.nodeType = NodeType(type);
        // The params are read before the bands, and a refusal in the params skips the bands, so a
        // second reason is not reported over the first.
        if (!readParams(j, path, r, node) || !readBands(j, path, r, node)) return false;
        out.nodes.push_back(std::move(node));
    }
    return true;
}

bool readControls(const RequestFields& chain, const ChainReading& r, VoicePreset& out) {
    const RequestFields controls = chain.array("controls", AppliedVoice::kMaxControls, "chain.controls");
    if (!checkChainArray(controls, "chain.controls", "a voice", r)) return false;
    // The highest index a control may name: with three nodes it is 2, so "node" accepts 0 to 2. It
    // needs the finished node list, which readNodes never leaves empty on success, so it is at
    // least 0.
    const int64_t lastNode = int64_t(out.nodes.size()) - 1;
    for (size_t i = 0; i < controls.size(); ++i) {
        const std::string path = "chain.controls[" + std::to_string(i) + "]";
        const RequestFields j = controls.element(i);
        ChainControl c;
        if (!readChainString(j, "label", path + ".label", "", r, c.label)) return false;
        if (!readChainFloat(j, "min", path + ".min", 0.0f, r, c.min)) return false;
        if (!readChainFloat(j, "max", path + ".max", 1.0f, r, c.max)) return false;
        if (!readChainFloat(j, "default", path + ".default", 0.0f, r, c.defaultValue)) return false;
        if (!readChainInt(j, "node", path + ".node", 0, lastNode, true, 0, r, c.node)) return false;
        if (!readChainInt(j, "param", path + ".param", 0, 2147483647, true, 0, r, c.param)) return false;
        // Not the client's to set: it is 0 whatever the object holds.
        c.reserved = 0;
        out.controls.push_back(std::move(c));
    }
    return true;
}

}  // namespace

bool readChainDescription(const RequestFields& chain, VoicePreset& out, const PersonaRefusal* context,
                          std::string* errorOut) {
    // Clears what the caller had in the record, so no old nodes or controls mix with the new ones.
    // After a refusal it can hold the part read so far, so it is to be used only on true.
    out = VoicePreset{};
    const ChainReading r{context, errorOut};
    if (!chain.isObject()) return r.refuse("chain is a JSON " + std::string(chain.kind()) + ", not an object");
    // The nodes must be read first: the controls' node indexes are checked against their count.
    if (!readNodes(chain, r, out) || !readControls(chain, r, out)) return false;
    // A chain without an id is called "inline"; one without a name gets an empty name.
    if (!readChainString(chain, "id", "chain.id", "inline", r, out.id)) return false;
    return readChainString(chain, "name", "chain.name", "", r, out.name);
}
