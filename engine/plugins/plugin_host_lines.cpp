/*
 * Turns plugin host events into console lines. Each print function joins its whole text into one
 * string and makes a single printOutLine or printErrLine call, with no state kept between calls.
 * The re-prepare lines share two heads: runHead for what concerns a whole run, nodeHead for one
 * node in it. Their failures go to printErrLine and their successes to printOutLine, while the
 * latency and state lines use printOutLine, even for a refused state.
 */
#include "engine/plugins/plugin_host_lines.h"

#include <string>

#include "engine/base/console_line.h"

namespace {

std::string sizeText(PreparedSize size) { return std::to_string(size.block) + "x" + std::to_string(size.channels); }

// A run of several nodes that starts at node 5 on channel 2 reads "node 5+run on ch 2".
std::string runHead(const PreparedRun& run) {
    return "[PluginHost] node " + std::to_string(run.firstNode) + (run.isRun ? "+run" : "") + " on ch " +
           std::to_string(run.channel);
}

// Only a segment run tells its nodes apart: for node 7 in a run that starts at node 5 the label is
// "node 7 (in the run of node 5)". Without a segment nodeId is ignored and the line names
// firstNode, which stands for the whole run.
std::string nodeHead(const PreparedRun& run, uint32_t nodeId) {
    const std::string label = run.isSegment ? "node " + std::to_string(nodeId) + " (in the run of node " +
                                                  std::to_string(run.firstNode) + ")"
                                            : "node " + std::to_string(run.firstNode);
    return "[PluginHost] " + label + " on ch " + std::to_string(run.channel);
}

}  // namespace

void printPluginLatency(uint32_t nodeId, bool wholeRun, int claimedSamples, uint32_t preparedFrames,
                        int reportedSamples) {
    printOutLine("[vocari-engine] plugin latency node=" + std::to_string(nodeId) + (wholeRun ? " (run total)" : "") +
                 " claims=" + std::to_string(claimedSamples) + " smp prepared=" + std::to_string(preparedFrames) +
                 " fr reported=" + std::to_string(reportedSamples) + " smp");
}

void printPluginStateHeld(uint32_t nodeId, uint64_t bytes) {
    printOutLine("[vocari-engine] plugin state held node=" + std::to_string(nodeId) + " bytes=" + std::to_string(bytes));
}

void printPluginStateRestored(uint32_t nodeId, uint64_t bytes, bool ok) {
    printOutLine("[vocari-engine] plugin state restored node=" + std::to_string(nodeId) +
                 " bytes=" + std::to_string(bytes) + (ok ? " OK" : " REFUSED"));
}

void printPluginStateChanged(uint32_t nodeId, uint64_t bytes) {
    printOutLine("[vocari-engine] plugin state CHANGED node=" + std::to_string(nodeId) +
                 " bytes=" + std::to_string(bytes));
}

void printRunReprepared(const PreparedRun& run, PreparedSize from, PreparedSize to) {
    printOutLine(runHead(run) + ": re-prepared " + sizeText(from) + " -> " + sizeText(to));
}

void printRunNotReprepared(const PreparedRun& run, PreparedSize to, PreparedSize still) {
    printErrLine(runHead(run) + ": could not re-prepare to " + sizeText(to) + ", still at " + sizeText(still));
}

void printNodeNotReprepared(const PreparedRun& run, uint32_t nodeId, PreparedSize to) {
    printErrLine(nodeHead(run, nodeId) + ": could not re-prepare to " + sizeText(to) + ", passes dry until it can");
}

void printNodeReprepared(const PreparedRun& run, uint32_t nodeId, PreparedSize to) {
    printOutLine(nodeHead(run, nodeId) + ": re-prepared to " + sizeText(to) + ", plays again");
}

void printNodeUnpreparedAtLoad(const PreparedRun& run, uint32_t nodeId, PreparedSize at) {
    printErrLine(nodeHead(run, nodeId) + ": could not prepare at " + sizeText(at) +
                 " when it loaded, passes dry until it can");
}
