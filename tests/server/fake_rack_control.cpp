/*
 * Writes rack commands as text: each joins its name and arguments through line() and passes the
 * result to record(), which either throws throwText or stores it. The look-ups findNodeType and
 * nodeCount answer from the nodes table and leave no line, so throwText does not affect them. The
 * add and remove commands do not touch that table; a test that needs it changed does so itself.
 */
#include "tests/server/fake_rack_control.h"

#include <cstdio>
#include <stdexcept>

namespace {
// Nine significant digits keep distinct floats distinct in the text: 0.1f becomes 0.100000001,
// while 440 stays 440.
std::string numberText(double v) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.9g", v);
    return buffer;
}
// Returns a std::string rather than a char pointer because line() evaluates " " + part, which
// needs a string operand.
std::string flagText(bool b) { return b ? "1" : "0"; }
// Appends the parts left to right with a space before each, so line("removeDspNode", "1", "7")
// gives "removeDspNode 1 7".
template <class... Parts>
std::string line(const char* name, Parts... parts) {
    std::string text = name;
    ((text += " " + parts), ...);
    return text;
}
using std::to_string;
}  // namespace

void FakeRackControl::record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    // The throw comes before the push, so a call that fails leaves no line behind.
    if (!throwText.empty()) throw std::runtime_error(throwText);
    calls.push_back(std::move(call));
}

std::vector<std::string> FakeRackControl::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    // The exchange leaves an empty list, so each line is handed out once.
    return std::exchange(calls, {});
}

void FakeRackControl::addDspNode(int32_t channel, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked) {
    record(line("addDspNode", to_string(channel), to_string(nodeType), to_string(nodeId), to_string(listPos),
                flagText(locked)));
}
void FakeRackControl::removeDspNode(int32_t channel, uint32_t nodeId) {
    record(line("removeDspNode", to_string(channel), to_string(nodeId)));
}
void FakeRackControl::reorderDspNode(uint32_t channel, int32_t fromIdx, int32_t toIdx) {
    record(line("reorderDspNode", to_string(channel), to_string(fromIdx), to_string(toIdx)));
}
void FakeRackControl::setNodeParam(uint32_t channel, uint32_t nodeId, uint32_t paramIdx, float value) {
    record(line("setNodeParam", to_string(channel), to_string(nodeId), to_string(paramIdx), numberText(value)));
}
void FakeRackControl::addEqBand(int32_t channel, uint32_t nodeId, uint32_t bandId, int32_t bandType, float frequency,
                                float gainDb, float Q) {
    record(line("addEqBand", to_string(channel), to_string(nodeId), to_string(bandId), to_string(bandType),
                numberText(frequency), numberText(gainDb), numberText(Q)));
}
void FakeRackControl::removeEqBand(uint32_t channel, uint32_t nodeId, uint32_t bandId) {
    record(line("removeEqBand", to_string(channel), to_string(nodeId), to_string(bandId)));
}
void FakeRackControl::setEqBandParam(uint32_t channel, uint32_t nodeId, uint32_t bandId, uint32_t paramIdx,
                                     float value) {
    record(line("setEqBandParam", to_string(channel), to_string(nodeId), to_string(bandId), to_string(paramIdx),
                numberText(value)));
}
void FakeRackControl::setEqBandEnabled(uint32_t channel, uint32_t nodeId, uint32_t bandId, bool enabled) {
    record(line("setEqBandEnabled", to_string(channel), to_string(nodeId), to_string(bandId), flagText(enabled)));
}
void FakeRackControl::setNodeBypass(uint32_t channel, uint32_t nodeId, bool bypassed) {
    record(line("setNodeBypass", to_string(channel), to_string(nodeId), flagText(bypassed)));
}
void FakeRackControl::setNodeLocked(uint32_t channel, uint32_t nodeId, bool locked) {
    record(line("setNodeLocked", to_string(channel), to_string(nodeId), flagText(locked)));
}
void FakeRackControl::setMonitorMode(uint32_t channel, uint32_t nodeId, int32_t mode) {
    record(line("setMonitorMode", to_string(channel), to_string(nodeId), to_string(mode)));
}
bool FakeRackControl::findNodeType(uint32_t channel, uint32_t nodeId, uint16_t* type) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = nodes.find({channel, nodeId});
    if (it == nodes.end()) return false;
    // type may be null when the caller only asks whether the node exists; on a miss it is left
    // unwritten.
    if (type) *type = it->second;
    return true;
}

size_t FakeRackControl::nodeCount(int32_t channel) {
    size_t count = 0;
    // Keys hold unsigned channels, so the signed argument is converted first: -1 would match only
    // a key of 4294967295.
    for (const auto& [key, type] : nodes) count += key.first == uint32_t(channel) ? 1 : 0;
    return count;
}

void FakeRackControl::attachPluginHost(int32_t channel, int32_t nodeId, PluginProcessLink* link,
                                       const std::string& path) {
    // An address would differ from run to run, so only the link's presence is written; the quotes
    // keep an empty path or one with spaces recognisable as one argument.
    record(line("attachPluginHost", to_string(channel), to_string(nodeId), std::string(link ? "link" : "none"),
                "\"" + path + "\""));
}

void FakeRackControl::setPluginEditorVisible(uint32_t channel, uint32_t nodeId, bool visible) {
    record(line("setPluginEditorVisible", to_string(channel), to_string(nodeId), flagText(visible)));
}
