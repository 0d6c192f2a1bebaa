/*
 * Fills a NodeStateRecord by hand, applies it with applyNodeState and compares the calls that
 * reach a recording node, in order. Monitor mode comes first, then masked parameters in rising
 * order, then the list of bands to keep, then the settings of those bands. Bypass and lock are
 * checked through the node's own fields.
 */
#include "engine/dsp/node_state_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace node_state_record_test {

namespace {

// Records every virtual call applyNodeState makes, in order.
class RecordingNode final : public DspNode {
public:
    RecordingNode() : DspNode(7) {}
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 1; }
    void setParameter(int index, float value) override {
        // Values are cut to whole numbers to keep the expected strings free of float formatting.
        calls.push_back("param " + std::to_string(index) + "=" + std::to_string(static_cast<int>(value)));
    }
    void retainBands(const int* ids, int count) override {
        std::string text = "retain";
        for (int i = 0; i < count; ++i) text += " " + std::to_string(ids[i]);
        calls.push_back(text);
    }
    void setBand(int id, int type, float, float, float) override {
        calls.push_back("band " + std::to_string(id) + " type " + std::to_string(type));
    }
    // Counted rather than logged, which keeps the expected call lists short.
    void setBandParam(int, int, float) override { ++bandParams; }
    void setBandEnabled(int id, bool enabled) override {
        calls.push_back("enable " + std::to_string(id) + (enabled ? " on" : " off"));
    }
    void setMonitorMode(int mode) override { calls.push_back("monitor " + std::to_string(mode)); }

    std::vector<std::string> calls;
    int bandParams = 0;
};

NodeStateRecord emptyRecord() {
    NodeStateRecord record;
    std::memset(&record, 0, sizeof record);
    return record;
}

}  // namespace

TEST(NodeStateRecord, AppliesOnlyMaskedParametersAndClampsCountsFromSharedMemory) {
    NodeStateRecord record = emptyRecord();
    record.paramCount = 0xFFFFFFFFu;
    record.paramMask = (uint64_t{1} << 0) | (uint64_t{1} << 5) | (uint64_t{1} << 63);
    // Filling even the unmasked slots means that a parameter sent by mistake would appear in the
    // log.
    for (int i = 0; i < 64; ++i) record.params[i] = static_cast<float>(100 + i);
    record.monitorMode = 2;
    RecordingNode node;
    applyNodeState(node, record);
    // The oversized count is clamped to the 64 slots, so bit 63 still reaches the last one. The
    // bare "retain" is the call with no ids, made even when there are no bands.
    const std::vector<std::string> expected = {"monitor 2", "param 0=100", "param 5=105", "param 63=163", "retain"};
    EXPECT_EQ(node.calls, expected);

    // A count below the mask's reach leaves the higher parameters alone.
    record.paramCount = 6;
    node.calls.clear();
    applyNodeState(node, record);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"monitor 2", "param 0=100", "param 5=105", "retain"}));
}

TEST(NodeStateRecord, KeepsOnlyPresentBandsAndBandCountZeroRemovesThemAll) {
    NodeStateRecord record = emptyRecord();
    record.bandCount = 0xFFFFFFFFu;  // clamped to the 32 records
    // The second field marks a band present and the third enables it. Band 12 is absent, so it is
    // neither retained nor set. In band 13 the type 2.9 is cut to 2.
    record.bands[0] = {11, 1, 1, 3.0f, 1000.0f, 2.0f, 0.7f};
    record.bands[1] = {12, 0, 1, 1.0f, 200.0f, 0.0f, 1.0f};
    record.bands[31] = {13, 1, 0, 2.9f, 5000.0f, -3.0f, 2.0f};
    RecordingNode node;
    applyNodeState(node, record);
    const std::vector<std::string> expected = {"monitor 0",  "retain 11 13", "band 11 type 3", "enable 11 on",
                                               "band 13 type 2", "enable 13 off"};
    EXPECT_EQ(node.calls, expected);
    // Four parameter calls for each of the two present bands.
    EXPECT_EQ(node.bandParams, 8);

    // The bands are still marked present, so the count alone must empty the list.
    record.bandCount = 0;
    node.calls.clear();
    applyNodeState(node, record);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"monitor 0", "retain"}));
}

TEST(NodeStateRecord, BypassAndLockFollowTheRecord) {
    NodeStateRecord record = emptyRecord();
    // Any nonzero value should read as on: 5 is stored as 1.
    record.bypassed = 5;
    record.locked = 1;
    RecordingNode node;
    applyNodeState(node, record);
    EXPECT_EQ(node.bypassed, 1);
    EXPECT_EQ(node.lockSwitch.requestedLock, 1);
    EXPECT_EQ(node.lockSwitch.effectiveLock, 1);  // a node that never ran switches at once

    node.lockSwitch.started = 1;  // once running, the switch waits for a quiet moment
    record.bypassed = 0;
    record.locked = 0;
    applyNodeState(node, record);
    EXPECT_EQ(node.bypassed, 0);
    EXPECT_EQ(node.lockSwitch.requestedLock, 0);
    // No block has run since the request, so the old lock is still in effect.
    EXPECT_EQ(node.lockSwitch.effectiveLock, 1);
}

}  // namespace node_state_record_test
