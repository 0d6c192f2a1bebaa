// The rack, node and band requests against a fake engine: which engine call
// each makes with which defaults, the refusal lines, that none of them ever
// sends anything, and the rack lock around the three shape edits.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/server/rack_node_fields.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/server/fake_rack_control.h"
#include "tests/server/fields_of.h"

namespace rack_messages_test {

namespace {
using Calls = std::vector<std::string>;
using Frames = std::vector<std::string>;

struct RackMessages : DispatchFixture {
    FakeRackControl rack;
    RackMessages() {
        server.rack = &rack;
        rack.nodes[{2, 5}] = 0;
        rack.nodes[{3, 9}] = 41;
    }
    // Handles the request and checks that no client got anything.
    HandledRequest silently(const std::string& payload) {
        HandledRequest h = handle(payload);
        EXPECT_EQ(taken(*sender), Frames{}) << payload;
        EXPECT_EQ(taken(*other), Frames{}) << payload;
        return h;
    }
};

struct AcceptCase {
    const char* request;
    Calls calls;
};

const AcceptCase kAccepted[] = {
    // Only the low 16 bits of the type reach the engine.
    {R"({"type":"dsp_add_node","channel":0,"nodeId":12,"nodeType":65541})", {"addDspNode 0 5 12 0 0"}},
    {R"({"type":"dsp_add_node","channel":6,"nodeId":1073741823})", {"addDspNode 6 0 1073741823 0 0"}},
    {R"({"type":"dsp_add_node","channel":1,"nodeId":3,"nodeType":15,"listPos":-2147483648,"locked":true})",
     {"addDspNode 1 15 3 -2147483648 1"}},
    {R"({"type":"dsp_remove_node","channel":2,"nodeId":5})", {"removeDspNode 2 5"}},
    {R"({"type":"dsp_remove_node","channel":3,"nodeId":9.0})", {"removeDspNode 3 9"}},
    {R"({"type":"dsp_reorder_node","channel":4,"fromIdx":0,"toIdx":2147483647})", {"reorderDspNode 4 0 2147483647"}},
    {R"({"type":"dsp_set_param","channel":2,"nodeId":5,"paramIdx":3})", {"setNodeParam 2 5 3 0"}},
    {R"({"type":"dsp_set_param","channel":2,"nodeId":5,"paramIdx":0,"value":-0.1})", {"setNodeParam 2 5 0 -0.100000001"}},
    {R"({"type":"dsp_add_band","channel":2,"nodeId":5,"bandId":1})", {"addEqBand 2 5 1 0 1000 0 1"}},
    {R"({"type":"dsp_add_band","channel":2,"nodeId":5,"bandId":2147483647,"bandType":-7,"frequency":80,"gainDb":-3.5,"Q":0.7})",
     {"addEqBand 2 5 2147483647 -7 80 -3.5 0.699999988"}},
    {R"({"type":"dsp_remove_band","channel":2,"nodeId":5,"bandId":4})", {"removeEqBand 2 5 4"}},
    {R"({"type":"dsp_set_band_param","channel":2,"nodeId":5,"bandId":4,"paramIdx":1})",
     {"setEqBandParam 2 5 4 1 0"}},
    {R"({"type":"dsp_set_band_enabled","channel":2,"nodeId":5,"bandId":4})", {"setEqBandEnabled 2 5 4 1"}},
    {R"({"type":"dsp_set_band_enabled","channel":2,"nodeId":5,"bandId":4,"enabled":false})",
     {"setEqBandEnabled 2 5 4 0"}},
    // Without "locked" the lock is left as it is; with it, it is set after the bypass.
    {R"({"type":"dsp_bypass_node","channel":2,"nodeId":5,"bypassed":true})", {"setNodeBypass 2 5 1"}},
    {R"({"type":"dsp_bypass_node","channel":2,"nodeId":5,"bypassed":true,"locked":false})",
     {"setNodeBypass 2 5 1", "setNodeLocked 2 5 0"}},
    {R"({"type":"dsp_bypass_node","channel":2,"nodeId":5,"locked":true})", {"setNodeBypass 2 5 0", "setNodeLocked 2 5 1"}},
    {R"({"type":"dsp_set_monitor_mode","channel":2,"nodeId":5})", {"setMonitorMode 2 5 0"}},
    {R"({"type":"dsp_set_monitor_mode","channel":2,"nodeId":5,"mode":-3})", {"setMonitorMode 2 5 -3"}},
};

TEST_F(RackMessages, AnAcceptedRequestMakesItsEngineCallsAndSendsNothing) {
    for (const AcceptCase& c : kAccepted) {
        SCOPED_TRACE(c.request);
        const HandledRequest h = silently(c.request);
        EXPECT_EQ(rack.takeCalls(), c.calls);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(h.err, "");
    }
}

struct RefusalCase {
    const char* request;
    const char* line;  // standard output
    Calls calls;       // what had already reached the engine
};

const RefusalCase kRefused[] = {
    {R"({"type":"dsp_add_node","channel":0,"nodeType":5})", "[wire] REFUSED dsp_add_node: nodeId is missing", {}},
    {R"({"type":"dsp_add_node","channel":7,"nodeId":1})", "[wire] REFUSED dsp_add_node: channel 7 is outside 0 to 6",
     {}},
    {R"({"type":"dsp_add_node","channel":0,"nodeId":1073741824})",
     "[wire] REFUSED dsp_add_node: nodeId 1073741824 is outside 1 to 1073741823", {}},
    {R"({"type":"dsp_add_node","channel":0,"nodeId":1,"nodeType":-1})",
     "[wire] REFUSED dsp_add_node: nodeType -1 is outside 0 to 2147483647", {}},
    {R"({"type":"dsp_add_node","channel":0,"nodeId":1,"locked":"yes"})",
     "[wire] REFUSED dsp_add_node: locked is a JSON string, not true or false", {}},
    {R"({"type":"dsp_reorder_node","channel":1,"fromIdx":0})", "[wire] REFUSED dsp_reorder_node: toIdx is missing", {}},
    {R"({"type":"dsp_reorder_node","channel":1,"fromIdx":-1,"toIdx":0})",
     "[wire] REFUSED dsp_reorder_node: fromIdx -1 is outside 0 to 2147483647", {}},
    {R"({"type":"dsp_set_param","channel":2,"nodeId":5})", "[wire] REFUSED dsp_set_param: paramIdx is missing", {}},
    {R"({"type":"dsp_set_param","channel":2,"nodeId":5,"paramIdx":0,"value":1e39})",
     "[wire] REFUSED dsp_set_param: value 1e+39 is outside the range of a float", {}},
    {R"({"type":"dsp_add_band","channel":2,"nodeId":5,"bandId":0})",
     "[wire] REFUSED dsp_add_band: bandId 0 is outside 1 to 2147483647", {}},
    {R"({"type":"dsp_add_band","channel":2,"nodeId":5,"bandId":1,"Q":"1"})",
     "[wire] REFUSED dsp_add_band: Q is a JSON string, not a number", {}},
    {R"({"type":"dsp_set_band_enabled","channel":2,"nodeId":5,"bandId":1,"enabled":null})",
     "[wire] REFUSED dsp_set_band_enabled: enabled is a JSON null, not true or false", {}},
    {R"({"type":"dsp_set_monitor_mode","nodeId":5})", "[wire] REFUSED dsp_set_monitor_mode: channel is missing", {}},
    // A refused "locked" comes after the bypass, which stays applied.
    {R"({"type":"dsp_bypass_node","channel":2,"nodeId":5,"bypassed":true,"locked":1})",
     "[wire] REFUSED dsp_bypass_node: locked is a JSON number, not true or false", {"setNodeBypass 2 5 1"}},
    // dsp_remove_node checks the node against the channel's rack.
    {R"({"type":"dsp_remove_node","channel":2,"nodeId":17})",
     "[rack] REFUSED dsp_remove_node: channel 2 has no node 17; nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":2})", "[rack] REFUSED dsp_remove_node: nodeId is missing; nothing changed",
     {}},
    {R"({"type":"dsp_remove_node","nodeId":5})", "[rack] REFUSED dsp_remove_node: channel is missing; nothing changed",
     {}},
    {R"({"type":"dsp_remove_node","channel":7,"nodeId":5})",
     "[rack] REFUSED dsp_remove_node: channel 7 is not one of this engine's channels (0 to 6); nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":-1,"nodeId":5})",
     "[rack] REFUSED dsp_remove_node: channel -1 is not one of this engine's channels (0 to 6); nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":2,"nodeId":1073741824})",
     "[rack] REFUSED dsp_remove_node: nodeId 1073741824 is outside 1 to 1073741823; nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":2,"nodeId":1073741823})",
     "[rack] REFUSED dsp_remove_node: channel 2 has no node 1073741823; nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":2,"nodeId":5.5})",
     "[rack] REFUSED dsp_remove_node: nodeId 5.5 is not a whole number; nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":"2","nodeId":5})",
     "[rack] REFUSED dsp_remove_node: channel is a JSON string, not an integer; nothing changed", {}},
    {R"({"type":"dsp_remove_node","channel":3,"nodeId":5})",
     "[rack] REFUSED dsp_remove_node: channel 3 has no node 5; nothing changed", {}},
};

TEST_F(RackMessages, ARefusedRequestPrintsOneLineAndSendsNothing) {
    for (const RefusalCase& c : kRefused) {
        SCOPED_TRACE(c.request);
        const HandledRequest h = silently(c.request);
        const std::string line = c.line;
        EXPECT_EQ(h.out, line.rfind("[wire]", 0) == 0 ? line + "; nothing changed\n" : line + "\n");
        EXPECT_EQ(rack.takeCalls(), c.calls);
    }
}

// The stricter node read, straight: a plugin node is required only when asked,
// and a node that a run serving another channel holds is refused.
TEST(ReadRackNodeCommand, ChecksTheNodeTypeAndTheChannelItsRunServes) {
    FakeRackControl rack;
    rack.nodes[{2, 5}] = 3;
    rack.nodes[{2, 6}] = 41;
    const nlohmann::json node5 = {{"channel", 2}, {"nodeId", 5}}, node6 = {{"channel", 2}, {"nodeId", 6}};
    const NodeRunChannelHook noRun = [](uint32_t, int32_t&) { return false; };
    const NodeRunChannelHook servesChannel3 = [](uint32_t, int32_t& ch) {
        ch = 3;
        return true;
    };
    const NodeRunChannelHook servesChannel2 = [](uint32_t, int32_t& ch) {
        ch = 2;
        return true;
    };
    const struct {
        const nlohmann::json* message;
        bool requirePlugin;
        const NodeRunChannelHook* hook;
        const char* reason;  // empty when accepted
    } cases[] = {
        {&node5, true, &noRun, "node 5 on channel 2 is not a VST plugin node"},
        {&node5, false, &noRun, ""},
        {&node6, true, &noRun, ""},
        {&node5, false, &servesChannel3, "node 5 has a plugin child serving channel 3, not channel 2"},
        {&node6, true, &servesChannel2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message->dump() + (c.requirePlugin ? " plugin" : ""));
        int32_t channel = -1, nodeId = -1;
        std::string error;
        testing::internal::CaptureStdout();
        const bool accepted =
            readRackNodeCommand(rack, FieldsOf(*c.message), "dsp_set_plugin", c.requirePlugin, *c.hook, channel, nodeId, &error);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.reason);
        if (*c.reason) {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(out, "[rack] REFUSED dsp_set_plugin: " + std::string(c.reason) + "; nothing changed\n");
            EXPECT_EQ(channel, -1);
            EXPECT_EQ(nodeId, -1);
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_EQ(out, "");
            EXPECT_EQ(channel, 2);
            EXPECT_EQ(nodeId, c.message->at("nodeId").get<int32_t>());
        }
    }
}

// A shape edit waits for the rack lock that another edit holds; node edits do not.
TEST_F(RackMessages, ShapeEditsWaitForTheRackLockAndNodeEditsDoNot) {
    for (const char* request : {R"({"type":"dsp_add_node","channel":0,"nodeId":1})",
                                R"({"type":"dsp_remove_node","channel":2,"nodeId":5})",
                                R"({"type":"dsp_reorder_node","channel":0,"fromIdx":0,"toIdx":1})"}) {
        SCOPED_TRACE(request);
        std::unique_lock<std::mutex> held(server.rackMutex);
        std::atomic<bool> done{false};
        std::thread client([&] {
            handleRequestText(server, sender, request);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        handleRequestText(server, other, R"({"type":"dsp_set_param","channel":2,"nodeId":5,"paramIdx":1})");
        EXPECT_EQ(rack.takeCalls(), Calls{"setNodeParam 2 5 1 0"});
        held.unlock();
        client.join();
        EXPECT_EQ(rack.takeCalls().size(), 1u);
    }
}

// An engine failure leaves through the containment as an error to the sender,
// and the rack lock is free again for the next edit.
TEST_F(RackMessages, AnEngineFailureAnswersAnErrorAndReleasesTheRackLock) {
    rack.throwText = "no memory for the node";
    const HandledRequest h = handle(R"({"type":"dsp_add_node","channel":0,"nodeId":1})");
    EXPECT_EQ(taken(*sender), Frames{R"({"message":"no memory for the node","type":"error"})"});
    EXPECT_NE(h.err.find("no memory for the node"), std::string::npos);
    ASSERT_TRUE(server.rackMutex.try_lock());
    server.rackMutex.unlock();
}
}  // namespace

TEST_F(RackMessages, AFullRackRefusesAnotherNodeAndOtherRacksStillTakeOne) {
    // Channel 2 holds node 5 already; fill it to 64.
    for (uint32_t id = 100; id < 163; ++id) rack.nodes[{2, id}] = 0;
    const HandledRequest h = silently(R"({"type":"dsp_add_node","channel":2,"nodeId":7})");
    EXPECT_EQ(h.out, "[rack] REFUSED dsp_add_node: channel 2 already holds 64 nodes, the most a rack takes; nothing "
                     "changed\n");
    EXPECT_EQ(rack.takeCalls(), Calls{});

    // A bad field is still the first thing reported.
    EXPECT_EQ(silently(R"({"type":"dsp_add_node","channel":2,"nodeId":7,"locked":1})").out,
              "[wire] REFUSED dsp_add_node: locked is a JSON number, not true or false; nothing changed\n");

    silently(R"({"type":"dsp_add_node","channel":4,"nodeId":7})");
    EXPECT_EQ(rack.takeCalls(), Calls{"addDspNode 4 0 7 0 0"});
    rack.nodes.erase({2, 100});
    silently(R"({"type":"dsp_add_node","channel":2,"nodeId":7})");
    EXPECT_EQ(rack.takeCalls(), Calls{"addDspNode 2 0 7 0 0"});
}

}  // namespace rack_messages_test
