/*
 * Gives each optional operation of a node a neutral default, so a derived class overrides just
 * what it needs. Queries answer with no telemetry, no latency and ready, while commands are
 * accepted and do nothing.
 */
#include "engine/dsp/dsp_node.h"

DspNode::DspNode(uint32_t id) : nodeId(id) {}

DspNode::~DspNode() = default;

void DspNode::setParameter(int, float) {}
bool DspNode::snapshotTelemetry(NodeTelemetry&) { return false; }
int DspNode::readHostedTelemetry(NodeTelemetry*, int) { return 0; }
uint64_t DspNode::hostedBypassDelayShortCount() const { return 0; }
void DspNode::collectHostCounters(HostCounters&) {}
void DspNode::setBand(int, int, float, float, float) {}
void DspNode::removeBand(int) {}
void DspNode::retainBands(const int*, int) {}
void DspNode::setBandParam(int, int, float) {}
void DspNode::setBandEnabled(int, bool) {}
void DspNode::setMonitorMode(int) {}
bool DspNode::isReady() const { return true; }
// Zero is a valid channel, so the absence of a key has to be negative.
int DspNode::sidechainSource() const { return -1; }
void DspNode::feedSidechain(const float*, int, int) {}
bool DspNode::runsAfterPersona() const { return false; }
int DspNode::latencySamples(int) const { return 0; }
void DspNode::attachHost(PluginProcessLink*) {}
void DspNode::setEditorVisible(bool) {}
// Goes through the virtual latencySamples(), so overriding that one keeps both figures equal.
int DspNode::reportedLatencySamples(int rate) const { return latencySamples(rate); }
int DspNode::maxLatencySamples() const { return 0; }
int DspNode::maxBlockFrames() const { return kDefaultMaxBlockFrames; }
void DspNode::prepare(int) {}
void DspNode::reset() {}
