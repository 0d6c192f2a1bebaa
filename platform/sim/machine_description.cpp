/*
 * Converts the machine description between its JSON document and the structs the simulator works
 * with. Parsing is lenient about absence: a missing field takes a default, and endpoints or
 * failures without their key fields are dropped. Storing writes back the endpoints, defaults and
 * faults, leaving out some values that parsing would restore by itself. The two directions have to
 * be changed together, since each edit of the machine parses the document and then stores it.
 */
#include "platform/sim/machine_description.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using nlohmann::json;

namespace {

// Missing fields come from base, which lets one format inherit from another. A field that is
// present with the wrong type makes the JSON library throw.
FormatSpec parseFormat(const json& j, const FormatSpec& base = {}) {
    FormatSpec f = base;
    if (!j.is_object()) return f;
    f.rate = j.value("rate", f.rate);
    f.channels = j.value("channels", f.channels);
    f.bits = j.value("bits", f.bits);
    f.validBits = j.value("validBits", f.validBits);
    f.isFloat = j.value("float", f.isFloat);
    f.extensible = j.value("extensible", f.extensible);
    return f;
}

json formatToJson(const FormatSpec& f) {
    json j = {{"rate", f.rate}, {"channels", f.channels}, {"bits", f.bits}, {"float", f.isFloat},
              {"extensible", f.extensible}};
    if (f.validBits) j["validBits"] = f.validBits;
    return j;
}

SourceSpec parseSource(const json& j) {
    SourceSpec s;
    if (!j.is_object()) return s;
    s.type = j.value("type", s.type);
    s.frequency = j.value("frequency", s.frequency);
    s.level = j.value("level", s.level);
    s.path = j.value("path", s.path);
    return s;
}

// Writes only the fields that matter for the type, so a wav source keeps its path but comes back
// with the default level.
json sourceToJson(const SourceSpec& s) {
    json j = {{"type", s.type}};
    if (s.type == "sine") j["frequency"] = s.frequency;
    if (s.type != "silence" && s.type != "wav") j["level"] = s.level;
    if (s.type == "wav") j["path"] = s.path;
    return j;
}

}  // namespace

// The pointer goes into the endpoints vector, so adding or erasing an endpoint can invalidate it.
EndpointSpec* MachineDescription::find(const std::string& id) {
    for (auto& e : endpoints)
        if (e.id == id) return &e;
    return nullptr;
}
const EndpointSpec* MachineDescription::find(const std::string& id) const {
    // Casting const away is sound because the other overload modifies nothing, and the result is
    // const again.
    return const_cast<MachineDescription*>(this)->find(id);
}

const char* stateName(DWORD state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "active";
        case DEVICE_STATE_DISABLED: return "disabled";
        case DEVICE_STATE_NOTPRESENT: return "notpresent";
        case DEVICE_STATE_UNPLUGGED: return "unplugged";
        default: return "unknown";
    }
}

// Searches through stateName, so the two cannot drift apart. On an unknown name state is left
// untouched, and parseEndpoint relies on this to keep the default.
bool stateFromName(const std::string& name, DWORD& state) {
    for (DWORD s : {DEVICE_STATE_ACTIVE, DEVICE_STATE_DISABLED, DEVICE_STATE_NOTPRESENT, DEVICE_STATE_UNPLUGGED}) {
        if (name == stateName(s)) {
            state = s;
            return true;
        }
    }
    return false;
}

const char* flowName(EDataFlow flow) { return flow == eCapture ? "capture" : "render"; }
const char* roleName(int role) {
    static const char* names[] = {"console", "multimedia", "communications"};
    return role >= 0 && role < 3 ? names[role] : "?";
}

std::string hresultText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
    return buf;
}

// Base 0 accepts hexadecimal with 0x, octal with a leading 0, and decimal. Trailing characters
// such as in "12z" or a value above 32 bits are refused, and hr is then left unchanged.
bool parseHresult(const std::string& text, HRESULT& hr) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (!end || *end || v > 0xFFFFFFFFul) return false;
    hr = hresultOf(static_cast<uint32_t>(v));
    return true;
}

EndpointSpec parseEndpoint(const json& j) {
    EndpointSpec e;
    e.id = j.value("id", "");
    // Anything other than "capture" counts as render, misspellings included.
    e.flow = j.value("flow", "render") == "capture" ? eCapture : eRender;
    stateFromName(j.value("state", "active"), e.state);
    e.friendlyName = j.value("friendlyName", "");
    e.formFactor = j.value("formFactor", static_cast<int>(UnknownFormFactor));
    e.enumeratorName = j.value("enumeratorName", "");
    e.containerId = j.value("containerId", "");
    e.mixFormat = parseFormat(j.value("mixFormat", json::object()));
    // Based on the mix format, so a device format that gives only "bits" takes its rate and
    // channels from the mix.
    e.deviceFormat = parseFormat(j.value("deviceFormat", json::object()), e.mixFormat);
    if (auto it = j.find("exclusiveFormats"); it != j.end() && it->is_array())
        for (const auto& f : *it) e.exclusiveFormats.push_back(parseFormat(f));
    if (auto it = j.find("period"); it != j.end() && it->is_object()) {
        e.defaultPeriod = it->value("default", e.defaultPeriod);
        e.minimumPeriod = it->value("minimum", e.minimumPeriod);
    }
    e.exclusiveAlignBytes = j.value("exclusiveAlignBytes", e.exclusiveAlignBytes);
    // The object's presence alone marks support, even if it is empty; endpointToJson writes it
    // only when supported is set.
    if (auto it = j.find("lowLatency"); it != j.end() && it->is_object()) {
        e.lowLatency.supported = true;
        e.lowLatency.fundamental = it->value("fundamental", 0u);
        e.lowLatency.minimum = it->value("minimum", 0u);
        e.lowLatency.maximum = it->value("maximum", 0u);
    }
    e.clockPpm = j.value("clockPpm", 0.0);
    e.source = parseSource(j.value("source", json::object()));
    e.tap = j.value("tap", "");
    if (auto it = j.find("glitch"); it != j.end() && it->is_object()) {
        e.glitch.serial = it->value("serial", uint64_t{0});
        e.glitch.flags = it->value("flags", 1u);
        e.glitch.packets = it->value("packets", 1u);
    }
    if (auto it = j.find("properties"); it != j.end() && it->is_object()) e.properties = *it;
    if (auto it = j.find("topology"); it != j.end() && it->is_array()) {
        // Created even for an empty array, so an empty topology stays distinct from an absent one.
        e.topology.emplace();
        for (const auto& id : *it)
            if (id.is_string()) e.topology->push_back(id.get<std::string>());
    }
    return e;
}

json endpointToJson(const EndpointSpec& e) {
    json j = {{"id", e.id},
              {"flow", flowName(e.flow)},
              {"state", stateName(e.state)},
              {"friendlyName", e.friendlyName},
              {"formFactor", e.formFactor},
              {"enumeratorName", e.enumeratorName},
              {"containerId", e.containerId},
              {"mixFormat", formatToJson(e.mixFormat)},
              {"deviceFormat", formatToJson(e.deviceFormat)},
              {"period", {{"default", e.defaultPeriod}, {"minimum", e.minimumPeriod}}},
              {"clockPpm", e.clockPpm}};
    json ex = json::array();
    for (const auto& f : e.exclusiveFormats) ex.push_back(formatToJson(f));
    j["exclusiveFormats"] = ex;
    // Left out at 128, in which case parsing keeps the EndpointSpec default; the two numbers have
    // to agree.
    if (e.exclusiveAlignBytes != 128) j["exclusiveAlignBytes"] = e.exclusiveAlignBytes;
    if (e.lowLatency.supported)
        j["lowLatency"] = {{"fundamental", e.lowLatency.fundamental},
                           {"minimum", e.lowLatency.minimum},
                           {"maximum", e.lowLatency.maximum}};
    // A render endpoint's source is not saved, so one set on it is lost at the next store.
    if (e.flow == eCapture) j["source"] = sourceToJson(e.source);
    if (!e.tap.empty()) j["tap"] = e.tap;
    // Serial 0 stands for no glitch, matching what parsing leaves when the key is absent.
    if (e.glitch.serial)
        j["glitch"] = {{"serial", e.glitch.serial}, {"flags", e.glitch.flags}, {"packets", e.glitch.packets}};
    if (!e.properties.empty()) j["properties"] = e.properties;
    if (e.topology) j["topology"] = *e.topology;
    return j;
}

MachineDescription parseMachine(const json& doc) {
    MachineDescription m;
    if (!doc.is_object()) return m;
    if (auto it = doc.find("endpoints"); it != doc.end() && it->is_array()) {
        for (const auto& j : *it) {
            if (!j.is_object()) continue;
            EndpointSpec e = parseEndpoint(j);
            // Entries without an id are dropped and the first of several with the same id wins.
            // The next store then removes the others from the document.
            if (!e.id.empty() && !m.find(e.id)) m.endpoints.push_back(std::move(e));
        }
    }
    if (auto it = doc.find("defaults"); it != doc.end() && it->is_object()) {
        for (int flow = 0; flow < 2; ++flow) {
            auto f = it->find(flowName(static_cast<EDataFlow>(flow)));
            if (f == it->end() || !f->is_object()) continue;
            // A role missing from the document becomes an empty string, the same value
            // removeEndpoint uses for no default.
            for (int role = 0; role < 3; ++role) m.defaults[flow][role] = f->value(roleName(role), "");
        }
    }
    if (auto it = doc.find("faults"); it != doc.end() && it->is_object()) {
        m.nextSerial = it->value("nextSerial", uint64_t{1});
        if (auto c = it->find("calls"); c != it->end() && c->is_array()) {
            for (const auto& j : *c) {
                FailureSpec f;
                f.serial = j.value("serial", uint64_t{0});
                f.call = j.value("call", "");
                f.endpoint = j.value("endpoint", "");
                f.count = j.value("count", int64_t{-1});
                // Negative values are raised to 0.
                f.after = std::max<int64_t>(j.value("after", int64_t{0}), 0);
                // A failure with an unreadable code or no call name is skipped, while the rest of
                // the list is still loaded.
                if (!parseHresult(j.value("hr", "0x80004005"), f.hr) || f.call.empty()) continue;
                m.failures.push_back(f);
            }
        }
    }
    return m;
}

// Replaces three top-level keys and leaves any others in doc as they are. Inside those three
// everything is rebuilt, so keys the parser does not know are lost there.
void storeMachine(const MachineDescription& m, json& doc) {
    if (!doc.is_object()) doc = json::object();
    json eps = json::array();
    for (const auto& e : m.endpoints) eps.push_back(endpointToJson(e));
    doc["endpoints"] = eps;
    json defs = json::object();
    for (int flow = 0; flow < 2; ++flow) {
        json f = json::object();
        for (int role = 0; role < 3; ++role) f[roleName(role)] = m.defaults[flow][role];
        defs[flowName(static_cast<EDataFlow>(flow))] = f;
    }
    doc["defaults"] = defs;
    json calls = json::array();
    for (const auto& f : m.failures) {
        json j = {{"serial", f.serial}, {"call", f.call}, {"hr", hresultText(f.hr)}, {"count", f.count}};
        if (!f.endpoint.empty()) j["endpoint"] = f.endpoint;
        // Left out at 0, which is what parsing assumes when it is missing.
        if (f.after > 0) j["after"] = f.after;
        calls.push_back(j);
    }
    doc["faults"] = {{"nextSerial", m.nextSerial}, {"calls", calls}};
}
