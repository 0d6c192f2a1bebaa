/*
 * Passes commands straight to applyCommand and checks what they change in the engine's mix. The
 * fixture builds the context of pointers that applyCommand works through: the engine's mix,
 * retirement and published state, and the two telemetry buffers of a CommandStep. Ownership is the
 * recurring theme: refused nodes, removed nodes and replaced buffers are left in the caller's
 * command and are freed with it, while a rack replaced as a whole goes to the retire ring until
 * drainRetired. The last test pins the order of the command types and which of them count as rack
 * commands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine/core/audio_engine.h"
#include "engine/core/control/apply_command.h"
#include "engine/core/control/command_step.h"
#include "tests/core/test_node.h"

namespace engine_command_test {

namespace {

class ApplyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        // The context holds only pointers. Engine and step are members of the fixture, so they
        // stay alive for as long as the commands are applied.
        context.mix = &engine->mix;
        context.retirement = &engine->retirement;
        context.published = &engine->published;
        context.gathering = &step.gathering;
        context.spare = &step.spare;
    }
    // The command is a local copy here, so whatever it still owns after being applied is freed on
    // return. Tests that look at what was left inside use applied() instead.
    void apply(EngineCommand command) { applyCommand(context, command); }
    EngineCommand applied(EngineCommand command) {
        applyCommand(context, command);
        return command;
    }
    // Rack of channel ch as a list of node ids.
    std::vector<uint32_t> rackIds(uint32_t ch) {
        std::vector<uint32_t> ids;
        // An empty slot would show up as id 0 instead of being dereferenced.
        for (auto& n : engine->mix.channels[ch].rack) ids.push_back(n ? n->nodeId : 0);
        return ids;
    }
    void fillRack(uint32_t ch, std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) engine->mix.channels[ch].rack.push_back(makeTestNode(id));
    }

    std::unique_ptr<AudioEngine> engine;
    CommandStep step;
    CommandContext context;
};

TEST_F(ApplyCommand, AddNodeClampsItsListPosition) {
    fillRack(0, {1, 2, 3});
    // Position -1 becomes the front and gives 10, 1, 2, 3. Then 1000 becomes the end and appends
    // 11, and position 2 puts 12 between 1 and 2.
    apply(EngineCommand::AddNode{0, -1, makeTestNode(10)});
    apply(EngineCommand::AddNode{0, 1000, makeTestNode(11)});
    apply(EngineCommand::AddNode{0, 2, makeTestNode(12)});
    EXPECT_EQ(rackIds(0), (std::vector<uint32_t>{10, 1, 12, 2, 3, 11}));
    EXPECT_EQ(engine->mix.channels[0].rack.capacity(), 32u) << "inserts stay in the reserved room";
}

TEST_F(ApplyCommand, RefusedNodesStayInTheCommand) {
    fillRack(2, {7});
    // Counted after the rack is filled, so only the nodes made for the refused commands can change
    // it.
    const int before = TestNode::alive;
    {
        // Node id 7 is already in this rack. Both named commands live in the inner block, so their
        // nodes are gone before the count is compared.
        EngineCommand duplicate = applied(EngineCommand::AddNode{2, 0, makeTestNode(7)});
        EXPECT_NE(std::get<EngineCommand::AddNode>(duplicate.value).node, nullptr);
        EngineCommand badChannel = applied(EngineCommand::AddNode{7, 0, makeTestNode(8)});
        EXPECT_NE(std::get<EngineCommand::AddNode>(badChannel.value).node, nullptr);
        // A null node is ignored and must not leave an empty slot in the rack.
        apply(EngineCommand::AddNode{2, 0, nullptr});
        EXPECT_EQ(rackIds(2), (std::vector<uint32_t>{7}));
    }
    EXPECT_EQ(TestNode::alive, before) << "the refused nodes are freed with their commands";
}

TEST_F(ApplyCommand, RemoveNodeParksTheNodeInTheCommand) {
    fillRack(3, {1, 2, 3});
    // The removed node is moved into the command's empty node field. Applying the command
    // therefore frees nothing, and whoever holds the command decides when the node dies.
    EngineCommand removed = applied(EngineCommand::RemoveNode{3, 2, nullptr});
    EXPECT_EQ(rackIds(3), (std::vector<uint32_t>{1, 3}));
    auto& node = std::get<EngineCommand::RemoveNode>(removed.value).node;
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->nodeId, 2u);

    // An unknown id leaves the field null and the rack as it was.
    EngineCommand absent = applied(EngineCommand::RemoveNode{3, 99, nullptr});
    EXPECT_EQ(std::get<EngineCommand::RemoveNode>(absent.value).node, nullptr);
    EXPECT_EQ(rackIds(3), (std::vector<uint32_t>{1, 3}));
}

TEST_F(ApplyCommand, ReorderMovesOnlyForValidDistinctPositions) {
    struct Case {
        int32_t from, to;
        std::vector<uint32_t> expected;
    };
    // The target is the position in the finished list: moving 0 to 3 turns 1, 2, 3, 4 into 2, 3,
    // 4, 1. With four nodes, -1 and 4 are out of range, and the move is dropped, not clamped as
    // AddNode does.
    const Case cases[] = {
        {0, 3, {2, 3, 4, 1}}, {3, 0, {4, 1, 2, 3}}, {1, 2, {1, 3, 2, 4}}, {2, 2, {1, 2, 3, 4}},
        {-1, 2, {1, 2, 3, 4}}, {0, 4, {1, 2, 3, 4}}, {4, 0, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        engine->mix.channels[4].rack.clear();
        fillRack(4, {1, 2, 3, 4});
        apply(EngineCommand::ReorderNode{4, c.from, c.to});
        EXPECT_EQ(rackIds(4), c.expected) << c.from << " -> " << c.to;
    }
}

TEST_F(ApplyCommand, MixerValuesAreClampedOnApply) {
    // The limits are checked again on this side, in samples: 96000 is cut to 48000 and -5 is
    // raised to 0. Channel 7 does not exist and is skipped.
    apply(EngineCommand::SetChannelOffset{1, 96000});
    apply(EngineCommand::SetChannelOffset{2, -5});
    apply(EngineCommand::SetChannelOffset{7, 100});
    EXPECT_EQ(engine->mix.channelOffset[1], 48000);
    EXPECT_EQ(engine->mix.channelOffset[2], 0);

    apply(EngineCommand::SetRouteGain{1, 7, -2.0f});
    // NaN turns into a gain of 0 here, so it cannot reach the mix even if a command carries it.
    apply(EngineCommand::SetRouteGain{2, 7, std::numeric_limits<float>::quiet_NaN()});
    apply(EngineCommand::SetRouteGain{3, 7, 0.25f});
    EXPECT_EQ(engine->mix.routeGain.at(1, 7), 0.0f);
    EXPECT_EQ(engine->mix.routeGain.at(2, 7), 0.0f);
    EXPECT_EQ(engine->mix.routeGain.at(3, 7), 0.25f);

    apply(EngineCommand::SetRoute{6, 11, 1});
    apply(EngineCommand::SetVolume{5, -1.0f});
    apply(EngineCommand::SetOutputVolume{9, 0.5f});
    apply(EngineCommand::SetMute{0, 1});
    apply(EngineCommand::SetOutputMute{11, 1});
    apply(EngineCommand::SetSolo{6, 1});
    EXPECT_EQ(engine->mix.routeEnabled.at(6, 11), 1);
    EXPECT_EQ(engine->mix.channels[5].volume, 0.0f);
    EXPECT_EQ(engine->mix.outputGain[9], 0.5f);
    EXPECT_EQ(engine->mix.channels[0].muted, 1);
    EXPECT_EQ(engine->mix.outputMuted[11], 1);
    EXPECT_EQ(engine->mix.channels[6].soloed, 1);
}

TEST_F(ApplyCommand, NodeCommandsReachTheNodeWithThatId) {
    fillRack(1, {4, 5});
    // The cast holds because fillRack creates only test nodes, and the pointer stays valid because
    // no command below adds or removes a node.
    auto* five = static_cast<TestNode*>(engine->mix.channels[1].rack[1].get());
    apply(EngineCommand::SetParam{1, 5, 3, 0.5f});
    apply(EngineCommand::SetBand{1, 5, 2, 1, 800.0f, 0.0f, 1.0f});
    apply(EngineCommand::SetBypass{1, 5, 1});
    // These two come after the real SetParam on purpose: if either reached node 5, it would
    // replace param 3 with 9 and the check below would fail.
    apply(EngineCommand::SetParam{2, 5, 9, 9.0f});   // another channel
    apply(EngineCommand::SetParam{1, 66, 9, 9.0f});  // no such node
    EXPECT_EQ(five->lastParam, 3);
    EXPECT_EQ(five->lastValue, 0.5f);
    EXPECT_EQ(five->lastBand, 2);
    EXPECT_EQ(five->bypassed, 1);
    // Node 4 sits in the same rack and must not have received any param.
    EXPECT_EQ(static_cast<TestNode*>(engine->mix.channels[1].rack[0].get())->lastParam, -1);
}

TEST_F(ApplyCommand, LockTakesEffectAtOnceOnlyBeforeTheNodeRan) {
    fillRack(0, {1, 2});
    DspNode& fresh = *engine->mix.channels[0].rack[0];
    DspNode& running = *engine->mix.channels[0].rack[1];
    // Marks this node as one that has already run. The 500 is there only so that a reset of the
    // quiet count can be seen.
    running.lockSwitch.started = 1;
    running.lockSwitch.quietFrames = 500;

    apply(EngineCommand::SetLocked{0, 1, 1});
    // A node that has not started has no sound to protect, so request and effect change together.
    EXPECT_EQ(fresh.lockSwitch.requestedLock, 1);
    EXPECT_EQ(fresh.lockSwitch.effectiveLock, 1);

    apply(EngineCommand::SetLocked{0, 2, 0});  // equal to the request: nothing, not even the quiet count
    EXPECT_EQ(running.lockSwitch.quietFrames, 500);
    apply(EngineCommand::SetLocked{0, 2, 1});
    EXPECT_EQ(running.lockSwitch.requestedLock, 1);
    EXPECT_EQ(running.lockSwitch.effectiveLock, 0) << "a running node switches at a quiet moment";
    EXPECT_EQ(running.lockSwitch.quietFrames, 0);
}

TEST_F(ApplyCommand, AdoptRackKeepsLiveNodesTakesNewOnesAndCountsMissing) {
    fillRack(5, {1, 2, 3});
    // The ids give the new order, and newNodes runs parallel to them. Id 20 brings its node in
    // slot 1, while 3 and 1 have null slots and are taken from the live rack. Id 99 is in neither
    // place, so it is left out and counted as unplaced.
    EngineCommand::AdoptRack adopt{5, {3, 20, 1, 99}, {}, {}};
    adopt.newNodes.resize(4);
    adopt.newNodes[1] = makeTestNode(20);
    // The rack ends up with the capacity of 36 reserved here, so the room for the new list is made
    // before the command is applied.
    adopt.retired.reserve(36);
    apply(std::move(adopt));
    EXPECT_EQ(rackIds(5), (std::vector<uint32_t>{3, 20, 1}));
    EXPECT_EQ(engine->mix.channels[5].rack.capacity(), 36u);
    EXPECT_EQ(engine->published.unplacedNodes.load(), 1u);
    // The old rack (with node 2 still in it) went to the retire ring.
    EXPECT_EQ(engine->retirement.nodeRetireRing.writeIndex.load(), 1u);
    // Node 2 is still alive at this point; applying the command only handed it over, and
    // drainRetired is what frees it.
    const int before = TestNode::alive;
    engine->drainRetired();
    EXPECT_EQ(TestNode::alive, before - 1);
}

TEST_F(ApplyCommand, GrowTelemetrySwapsOnlyLargerBuffers) {
    EngineCommand::GrowTelemetry grow;
    grow.gathering.reserve(128);
    // An empty offer is not larger than the 16 already reserved, so the spare buffer must stay.
    // The gathering buffer grows from 64 to 128, and the old one of 64 comes back in the command
    // to be freed there.
    grow.spare.reserve(0);
    step.spare.reserve(16);
    EngineCommand command = applied(std::move(grow));
    EXPECT_EQ(step.gathering.capacity(), 128u);
    EXPECT_EQ(step.spare.capacity(), 16u);
    EXPECT_EQ(std::get<EngineCommand::GrowTelemetry>(command.value).gathering.capacity(), 64u);
}

TEST(EngineCommandKinds, RackCommandsAreExactlyTheOnesThatCanOwnSomething) {
    // The samples must follow the order of the variant's alternatives, since the loop compares
    // each index() with its place in this list.
    const EngineCommand samples[] = {
        EngineCommand::SetRoute{}, EngineCommand::SetRouteGain{}, EngineCommand::SetVolume{},
        EngineCommand::SetOutputVolume{}, EngineCommand::SetMute{}, EngineCommand::SetOutputMute{},
        EngineCommand::SetSolo{}, EngineCommand::SetChannelOffset{}, EngineCommand::AddNode{},
        EngineCommand::RemoveNode{}, EngineCommand::ReorderNode{}, EngineCommand::SetParam{},
        EngineCommand::SetBypass{}, EngineCommand::SetLocked{}, EngineCommand::SetBand{},
        EngineCommand::RemoveBand{}, EngineCommand::SetBandParam{}, EngineCommand::SetBandEnabled{},
        EngineCommand::SetMonitorMode{}, EngineCommand::AttachHost{}, EngineCommand::SetEditorVisible{},
        EngineCommand::AdoptRack{}, EngineCommand::GrowTelemetry{},
    };
    ASSERT_EQ(std::size(samples), 23u);
    for (size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(samples[i].index(), i);
        // These are AddNode, RemoveNode, AttachHost, AdoptRack and GrowTelemetry. ReorderNode,
        // number 10, edits a rack too but owns nothing, so it does not count.
        const bool rack = i == 8 || i == 9 || i == 19 || i == 21 || i == 22;
        EXPECT_EQ(isRackCommand(samples[i]), rack) << i;
    }
}

}  // namespace

}  // namespace engine_command_test
