// The capabilities message: what the engine can do right now, built by hand
// with its members in a fixed order.
#include <cstdio>

#include "engine/persona/ai_availability.h"
#include "engine/server/engine_server.h"
#include "engine/server/json_text_writers.h"

namespace {
// Members 2 to 8, without a leading comma. The reason is a constant of the
// availability probe and is written verbatim.
std::string appendAiAvailability() {
    const AiAvailability ai = queryAiAvailability();
    std::string out = "\"ai_available\":";
    out += ai.available ? "true" : "false";
    out += ",\"ai_reason\":\"";
    // A null reason is written as an empty string, so the member is there either way.
    out += ai.reason ? ai.reason : "";
    out += "\",\"ai_measured\":";
    out += ai.measured ? "true" : "false";
    // The timing members appear only after a measurement, so a reader must look at ai_measured
    // before expecting them.
    if (ai.measured) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, ",\"ai_block_ms\":%.1f,\"ai_worst_ms\":%.1f,\"ai_deadline_ms\":%.1f,\"ai_blocks\":%d",
                      ai.blockMs, ai.worstMs, ai.deadlineMs, ai.blocks);
        out += buffer;
    }
    return out;
}

std::string appendInputNames(const std::vector<InputNames>& list) {
    std::string out = ",\"input_names\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"id\":";
        appendJsonString(out, list[i].id);
        out += ",\"names\":[";
        appendJsonString(out, list[i].names[0]);
        out += ',';
        appendJsonString(out, list[i].names[1]);
        out += "]}";
    }
    out += ']';
    return out;
}
}  // namespace

// capabilitiesIfChanged compares this text as a whole, so the same state has to give the same text
// each time. A different order of the input names, or a timing that moves by a tenth of a
// millisecond, counts as a change. Without a mixer control the list is empty, and without a hook
// the hotplug state is "unknown".
std::string EngineServer::buildCapabilities() {
    const std::vector<InputNames> names = control ? control->copyCapabilities() : std::vector<InputNames>{};
    const std::string inputNames = appendInputNames(names);
    const std::string hotplug = hotplugStateHook ? hotplugStateHook() : std::string("unknown");
    std::string text = "{\"type\":\"capabilities\",";
    text += appendAiAvailability();
    // The hook's text is not escaped here, unlike the names, so it must be a plain word without
    // quotes or backslashes.
    text += ",\"hotplug\":\"" + hotplug + "\"";
    text += inputNames;
    text += '}';
    return text;
}

// Returns the new text when it differs from the last one seen, else an empty string, which no real
// message can be. The first new text only sets the baseline: states A, A, B on successive first
// calls give "", "", B.
std::string EngineServer::capabilitiesIfChanged() {
    std::string text = buildCapabilities();
    if (text == lastCapabilities) return {};
    // Stored before the primed check, so that the silent first call still leaves something to
    // compare with.
    lastCapabilities = text;
    if (!capabilitiesPrimed) {
        capabilitiesPrimed = true;
        return {};
    }
    return text;
}
