// Random schedules of several clients' rack edits on one and two channels,
// on the held clock, checked against a model of what the clients asked for:
// after every step no node has two hosts, the children stay within the runs
// of the installed racks and of one rack being made ready per channel, and
// every answer says what happened to its plugin; once quiet, every node
// plays what its client last set and nothing else is hosted. A failing
// schedule prints its seed; VOCARI_RACK_SCHEDULES runs more of them, and
// VOCARI_RACK_SEED one alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"

namespace channel_rack_schedule_test {

namespace {

using namespace rebuild_rig;

constexpr uint16_t kEq = 3, kSidechainEq = 40, kPlugin = 41;
constexpr int kSteps = 14;
constexpr unsigned kSchedulesInSuite = 10;
const char* const kBadPath = "/no/such/folder/bad.vst3";

// What a path set to a node is, as the model judges its answer.
enum class Kind { none, gain, hang, crash, bad };

std::string pathOf(Kind kind) {
    switch (kind) {
        case Kind::gain: return fixturePlugin("VocariFixtureGain");
        case Kind::hang: return fixturePlugin("VocariFixtureHang");
        case Kind::crash: return fixturePlugin("VocariFixtureCrash");
        case Kind::bad: return kBadPath;
        case Kind::none: break;
    }
    return "";
}

std::string request(const nlohmann::json& fields) { return fields.dump(); }

struct ModelNode {
    int32_t channel = 0;
    uint32_t id = 0;
    uint16_t type = 0;
    std::string path;  // the plugin its client last set; "" for none
    std::string installed;  // the plugin the channel's installed rack last hosted it with
    int hangSetAt = -1;     // the clock moves made when it was last set to the hanging plugin
};

struct SentSet {
    Rig::Client* client = nullptr;
    Kind kind = Kind::none;
};

class Schedule {
public:
    explicit Schedule(unsigned seed) : random(seed) {
        for (uint32_t id : {1u, 2u, 3u}) addToChain(0, id, kPlugin);
        addToChain(0, 4, kEq);
        for (uint32_t id : {11u, 12u}) addToChain(1, id, kPlugin);
        rig.rebuild(0);
        rig.rebuild(1);
    }

    void run() {
        ManualClock clock;
        for (int step = 0; step < kSteps && !testing::Test::HasFatalFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            takeStep();
            checkAfterStep();
        }
        answerEverything();
    }

    void checkWhenQuiet() {
        for (int pass = 0; pass < 4; ++pass) rig.pump();
        EXPECT_TRUE(waitUntil([&] {
            rig.pump();
            return rig.retiredLinks() == 0;
        })) << "children asked to leave were never freed";
        std::set<uint32_t> hostable;
        for (const ModelNode& node : nodes) {
            const std::vector<std::string> want = node.path.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{node.path};
            EXPECT_EQ(rig.hostsOf(node.id), want) << "node " << node.id;
            if (!node.path.empty()) {
                EXPECT_EQ(rig.installedPlugins(node.channel)[node.id], node.path) << "node " << node.id;
                hostable.insert(node.id);
            }
        }
        size_t running = 0;
        {
            std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
            for (const PluginRun& run : rig.server.pluginHost.runList()) {
                running += run.link->childHasExited() ? 0 : 1;
                for (const auto& node : run.nodes) {
                    if (node.nodeType == kPlugin) {
                        EXPECT_TRUE(hostable.count(node.nodeId)) << "node " << node.nodeId;
                    }
                }
            }
        }
        EXPECT_TRUE(waitUntil([&] { return childrenOfThisProcess().live <= running; }))
            << childrenOfThisProcess().live << " children for " << running << " running runs";
    }

private:
    void addToChain(int32_t ch, uint32_t id, uint16_t type) {
        rig.add(ch, id, type);
        nodes.push_back({ch, id, type, "", "", -1});
    }

    size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); }

    std::vector<size_t> pluginNodes() const {
        std::vector<size_t> found;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].type == kPlugin) found.push_back(i);
        return found;
    }

    // One client's request, sent once the one before it reached the server:
    // handled (answered, or its answer owed), or counted as an edit that
    // waits for its rack.
    Rig::Client& send(const std::string& text) {
        const uint64_t before = rig.editsPosted(0) + rig.editsPosted(1);
        Rig::Client& client = rig.request(text);
        EXPECT_TRUE(waitUntil([&] {
            return (client.handled || rig.editsPosted(0) + rig.editsPosted(1) > before) && rig.driverCaughtUp(0) &&
                   rig.driverCaughtUp(1);
        })) << text;
        return client;
    }

    void takeStep() {
        const size_t roll = pick(10);
        const std::vector<size_t> plugins = pluginNodes();
        if (roll < 5 && !plugins.empty()) return setPlugin(nodes[plugins[pick(plugins.size())]]);
        if (roll == 5) return addNode();
        if (roll == 6 && !nodes.empty()) return removeNode(pick(nodes.size()));
        if (roll == 7) return reorder();
        TestClock::advanceMs(5001);
        ++clockMoves;
        waitUntil([&] { return rig.rackLockFree(); });
    }

    void setPlugin(ModelNode& node) {
        const Kind kind = Kind(pick(5));
        Rig::Client& client = send(request({{"type", "dsp_set_plugin"}, {"channel", node.channel},
                                            {"nodeId", node.id}, {"path", pathOf(kind)}}));
        sets.push_back({&client, kind});
        if (kind != Kind::bad) node.path = pathOf(kind);
        if (kind == Kind::hang) node.hangSetAt = clockMoves;
    }

    void addNode() {
        const int32_t ch = int32_t(pick(2));
        const uint16_t types[] = {kPlugin, kPlugin, kEq, kSidechainEq};
        const uint16_t type = types[pick(4)];
        const uint32_t id = nextId++;
        send(request({{"type", "dsp_add_node"}, {"channel", ch}, {"nodeId", id}, {"nodeType", type},
                      {"listPos", int(pick(6))}}));
        nodes.push_back({ch, id, type, "", "", -1});
    }

    void removeNode(size_t index) {
        const ModelNode node = nodes[index];
        send(request({{"type", "dsp_remove_node"}, {"channel", node.channel}, {"nodeId", node.id}}));
        nodes.erase(nodes.begin() + ptrdiff_t(index));
    }

    void reorder() {
        const int32_t ch = int32_t(pick(2));
        send(request({{"type", "dsp_reorder_node"}, {"channel", ch}, {"fromIdx", int(pick(5))},
                      {"toIdx", int(pick(5))}}));
    }

    // A set of a plugin that loads, hangs or is cleared is answered true; a
    // path that names no plugin file false; a crashing plugin false unless a
    // later set of its node replaced it.
    void checkAnswers() {
        for (const SentSet& set : sets) {
            const nlohmann::json answer = Rig::answerOf(*set.client);
            if (answer.is_null()) continue;
            const bool ok = answer.value("ok", false);
            if (set.kind == Kind::bad) {
                EXPECT_FALSE(ok) << answer.dump();
            } else if (set.kind != Kind::crash) {
                EXPECT_TRUE(ok) << answer.dump();
            }
        }
    }

    // The runs of each channel's installed rack and of the rack being made
    // ready, the most children the host may run once the links let go are
    // freed. The rack lock held keeps every rack as it is meanwhile.
    void checkChildBound() {
        std::lock_guard<std::mutex> rackLock(rig.server.rackMutex);
        for (int pass = 0; pass < 3; ++pass) rig.pump();
        size_t bound = 0;
        for (int32_t ch : {0, 1}) {
            const ChannelRebuild& state = rig.server.rebuilds.of(ch);
            bound += state.installed.size() + (state.preparing ? state.planning.size() : 0);
        }
        {
            std::lock_guard<std::mutex> hostLock(rig.server.pluginHostMutex);
            for (const PluginRun& run : rig.server.pluginHost.runList()) bound += run.isSegment() ? 0 : 1;
        }
        EXPECT_LE(childrenOfThisProcess().live, bound)
            << "hosting children beyond the installed racks and the racks being made";
    }

    // A plugin that never loads is installed only once its rack's settle
    // limit has passed: until then the node plays what it played before.
    void checkNothingUnloadedInstalledEarly() {
        for (ModelNode& node : nodes) {
            const std::string now = rig.installedPlugins(node.channel)[node.id];
            if (now == pathOf(Kind::hang) && node.installed != now) {
                EXPECT_GT(clockMoves, node.hangSetAt) << "node " << node.id << " lost its plugin to one still loading";
            }
            node.installed = now;
        }
    }

    void checkAfterStep() {
        for (int pass = 0; pass < 3; ++pass) rig.pump();
        checkNothingUnloadedInstalledEarly();
        for (const ModelNode& node : nodes) EXPECT_LE(rig.hostsOf(node.id).size(), 1u) << "node " << node.id;
        checkChildBound();
        checkAnswers();
    }

    void answerEverything() {
        for (int move = 0; !rig.allAnswered() && move < 12; ++move) {
            TestClock::advanceMs(5001);
            waitUntil([&] { return rig.allAnswered(); }, std::chrono::seconds(3));
        }
        EXPECT_TRUE(rig.allAnswered()) << "a request was never answered";
        checkAnswers();
    }

    std::mt19937 random;
    Rig rig;
    std::vector<ModelNode> nodes;
    std::vector<SentSet> sets;
    uint32_t nextId = 20;
    int clockMoves = 0;
};

std::vector<unsigned> seedsToRun() {
    if (const char* one = std::getenv("VOCARI_RACK_SEED")) return {unsigned(std::strtoul(one, nullptr, 10))};
    unsigned count = kSchedulesInSuite;
    if (const char* more = std::getenv("VOCARI_RACK_SCHEDULES")) count = unsigned(std::strtoul(more, nullptr, 10));
    std::vector<unsigned> seeds;
    for (unsigned seed = 1; seed <= count; ++seed) seeds.push_back(seed);
    return seeds;
}

}  // namespace

TEST(ChannelRackSchedules, SeveralClientsEditsKeepEveryRackToTheModel) {
    for (unsigned seed : seedsToRun()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (VOCARI_RACK_SEED=" + std::to_string(seed) + " runs it alone)");
        Schedule schedule(seed);
        schedule.run();
        schedule.checkWhenQuiet();
        if (testing::Test::HasFailure()) break;
    }
}

}  // namespace channel_rack_schedule_test
