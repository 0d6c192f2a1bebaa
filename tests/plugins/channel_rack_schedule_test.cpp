// Random schedules of several clients' rack edits on one and two channels,
// on the held clock, checked against a model of what the clients asked for:
// after every step no node has two hosts, the children stay within the runs
// of the installed racks and of one rack being made ready per channel, and
// every answer says what happened to its plugin; once quiet, every node
// plays what its client last set and nothing else is hosted. A failing
// schedule prints its seed; VOCARI_RACK_SCHEDULES runs more of them, and
// VOCARI_RACK_SEED one alone.
//
// The seeded interleavings go further: the seed decides every move of the
// clients, the children and the clock, and each step waits until the engine
// side is at rest before the next, so a seed replays the same interleaving.
// Clients send sets without waiting for their answers; each child's load
// waits at a gate the schedule opens (at times slowly); children are killed,
// stopped and continued; nodes are removed and their ids added again; failing
// plugins are set again. After every step each answer must have come in its
// client's order on its channel, none later than 7 s of the held clock from
// its set's arrival, and none true for a plugin that crashed or could not be
// a plugin.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/plugins/fixture_gates.h"
#include "tests/plugins/rack_rest.h"
#include "tests/plugins/rebuild_rig.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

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
        awaitRacksAtRest();
    }

    // A rack that passed its limit left runs for the next one to start.
    void awaitRacksAtRest() {
        const auto atRest = [&] { return rig.racksAtRest(0) && rig.racksAtRest(1); };
        for (int move = 0; !atRest() && move < 12; ++move) {
            if (waitUntil([&] { rig.pump(); return atRest(); }, std::chrono::seconds(3))) break;
            TestClock::advanceMs(5001);
        }
        EXPECT_TRUE(atRest()) << "a channel's racks never came to rest";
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
        const size_t bound = rig.childBoundHeld();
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

std::vector<unsigned> seedsToRun(unsigned inSuite) {
    if (const char* one = std::getenv("VOCARI_RACK_SEED")) return {unsigned(std::strtoul(one, nullptr, 10))};
    unsigned count = inSuite;
    if (const char* more = std::getenv("VOCARI_RACK_SCHEDULES")) count = unsigned(std::strtoul(more, nullptr, 10));
    std::vector<unsigned> seeds;
    for (unsigned seed = 1; seed <= count; ++seed) seeds.push_back(seed);
    return seeds;
}

}  // namespace

TEST(ChannelRackSchedules, SeveralClientsEditsKeepEveryRackToTheModel) {
    for (unsigned seed : seedsToRun(kSchedulesInSuite)) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (VOCARI_RACK_SEED=" + std::to_string(seed) + " runs it alone)");
        Schedule schedule(seed);
        schedule.run();
        schedule.checkWhenQuiet();
        if (testing::Test::HasFailure()) break;
    }
}

}  // namespace channel_rack_schedule_test

namespace channel_rack_schedule_test {

namespace {

using namespace rebuild_rig;
using rack_rest::RackEdit;

constexpr int kInterleavingSteps = 28;
constexpr unsigned kInterleavingsInSuite = 6;
constexpr size_t kSessions = 3;
constexpr int64_t kAnswerBoundMs = 7000;
// A child stopped this many steps is continued: the schedule's children stop
// answering for a while, as a plugin stuck in its own code does.
constexpr int kStoppedSteps = 3;
constexpr int kSlowStartMs = 300;
const int64_t kClockMovesMs[] = {250, 1000, 2500, 4000, 5100};

// What a set asks for.
enum class Ask { none, gain, hang, crash, emptyFile, missing };

struct PlannedNode {
    int32_t channel = 0;
    uint32_t id = 0;
    uint16_t type = 0;
    std::string path;  // what its sets asked it to play
    // Also right once quiet: an empty plugin file set since, which the node
    // may hold (its child refused) or never have taken (refused at once).
    std::optional<std::string> orPath;
    // Its crashing plugin was made in a child since it was set to it.
    bool crashRan = false;
    // A child hosting its plugin was killed since it was set to it.
    bool killed = false;
};

// How a later set of its node bears on a set's answer: none; perhaps (the
// same plugin again, or an empty plugin file, which the engine may refuse
// before anything changes), so that a failure may be answered either way;
// or it replaced the set (or the node was removed), which is no failure.
enum class Overtaken { no, perhaps, definitely };

struct AskedSet {
    size_t session = 0;
    int32_t channel = 0;
    uint32_t node = 0;
    std::string path;
    Ask ask = Ask::none;
    int64_t arrivalMs = 0;  // on the held clock, from the schedule's start
    int step = 0;
    Overtaken overtaken = Overtaken::no;
    bool childKilled = false;  // a child it depended on was killed while it waited
    std::optional<bool> ok;    // its answer, once seen
};

std::string describeRun(const Rig::HostedRun& run) {
    std::string text = "ch" + std::to_string(run.channel) + " node";
    for (const auto& [id, ref] : run.nodes) text += " " + std::to_string(id);
    return text;
}

class Interleaving {
public:
    explicit Interleaving(unsigned seed) : seed(seed), random(seed), rest(rig, gates) {
        std::ofstream(emptyFile.file("e.vst3")).flush();
        for (uint32_t id : {1u, 2u, 3u}) addToChain(0, id, kPlugin);
        addToChain(0, 4, kEq);
        for (uint32_t id : {11u, 12u}) addToChain(1, id, kPlugin);
        rig.rebuild(0);
        rig.rebuild(1);
        for (size_t s = 0; s < kSessions; ++s) sessions.push_back(&rig.openSession());
    }

    void run() {
        {
            ManualClock clock;
            for (step = 0; step < kInterleavingSteps && !failed(); ++step) {
                takeStep();
                settleAndCheck();
            }
            windDown();
        }
        if (!failed()) checkWhenQuiet();
    }

    bool failed() const { return !failure.empty(); }

private:
    void addToChain(int32_t ch, uint32_t id, uint16_t type) {
        rig.add(ch, id, type);
        nodes.push_back({ch, id, type, "", std::nullopt, false, false});
    }

    size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); }

    std::string pathOf(Ask ask) const {
        switch (ask) {
            case Ask::gain: return fixturePlugin("VocariFixtureGain");
            case Ask::hang: return fixturePlugin("VocariFixtureHang");
            case Ask::crash: return fixturePlugin("VocariFixtureCrash");
            case Ask::emptyFile: return emptyFile.file("e.vst3");
            case Ask::missing: return "/no/such/folder/bad.vst3";
            case Ask::none: break;
        }
        return "";
    }

    Ask askOf(const std::string& path) const {
        for (Ask ask : {Ask::gain, Ask::hang, Ask::crash, Ask::emptyFile, Ask::missing})
            if (pathOf(ask) == path) return ask;
        return Ask::none;
    }

    std::string nameOf(const std::string& path) const {
        static const char* const names[] = {"\"\"", "gain", "hang", "crash", "e.vst3", "a missing file"};
        return names[int(askOf(path))];
    }

    void note(const std::string& what) { log.push_back(std::to_string(step) + ": " + what); }

    // The first fault ends the schedule; the seed and every step so far say how to meet it again.
    void fail(const std::string& what) {
        if (failed()) return;
        failure = what;
        std::string steps;
        for (const std::string& line : log) steps += "  " + line + "\n";
        ADD_FAILURE() << "seed " << seed << " (VOCARI_RACK_SEED=" << seed << " runs it alone), after step " << step
                      << ": " << what
                      << "\nsteps:\n"
                      << steps;
    }

    std::vector<size_t> pluginNodes() const {
        std::vector<size_t> found;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].type == kPlugin) found.push_back(i);
        return found;
    }

    // The hosted runs as the steps choose among them: in an order that does
    // not depend on the children's process ids.
    std::vector<Rig::HostedRun> runsInOrder() {
        std::vector<Rig::HostedRun> runs = rig.hostedRuns();
        std::sort(runs.begin(), runs.end(), [](const Rig::HostedRun& a, const Rig::HostedRun& b) {
            return std::tie(a.channel, a.nodes) < std::tie(b.channel, b.nodes);
        });
        return runs;
    }

    template <typename Fits>
    std::vector<Rig::HostedRun> runsThat(Fits fits) {
        std::vector<Rig::HostedRun> found;
        for (const Rig::HostedRun& run : runsInOrder())
            if (!run.exited && run.child > 0 && fits(run)) found.push_back(run);
        return found;
    }

    template <typename Fits>
    std::optional<Rig::HostedRun> pickRun(Fits fits) {
        const std::vector<Rig::HostedRun> found = runsThat(fits);
        if (found.empty()) return std::nullopt;
        return found[pick(found.size())];
    }

    template <typename Fits>
    std::optional<Rig::HostedRun> firstRun(Fits fits) {
        const std::vector<Rig::HostedRun> found = runsThat(fits);
        if (found.empty()) return std::nullopt;
        return found.front();
    }

    // ---- steps ----

    // A signal sent and taken: the child has ended, stopped or goes on.
    void signalChild(pid_t child, int sig) {
        kill(child, sig);
        const auto taken = [&] {
            const char state = rack_rest::processState(child);
            if (sig == SIGKILL) return state == 0 || state == 'Z';
            if (sig == SIGSTOP) return state == 'T' || state == 0 || state == 'Z';
            return state != 'T';
        };
        if (!waitUntil(taken, rack_rest::kGiveUp)) fail("child " + std::to_string(child) + " did not take signal " + std::to_string(sig));
    }

    void takeStep() {
        if (!stoppedSince.empty() && step - stoppedSince.front().first >= kStoppedSteps)
            return continueChild(stoppedSince.front().second);
        const size_t roll = pick(100);
        if (roll < 32) return setPlugin();
        if (roll < 50 && openGate()) return;
        if (roll < 62) return moveClock(kClockMovesMs[pick(std::size(kClockMovesMs))]);
        if (roll < 68) return addNode();
        if (roll < 74 && !nodes.empty()) return removeSomeNode();
        if (roll < 77) return reorder();
        if (roll < 82 && killChild()) return;
        if (roll < 90 && stopChild()) return;
        if (roll < 95 && !stoppedSince.empty()) return continueChild(stoppedSince[pick(stoppedSince.size())].second);
        setPlugin();
    }

    Ask drawAsk(const PlannedNode& node) {
        const size_t roll = pick(100);
        if (roll < 24) return Ask::gain;
        if (roll < 32) return Ask::hang;
        if (roll < 47) return Ask::crash;
        if (roll < 56) return Ask::emptyFile;
        if (roll < 63) return Ask::missing;
        if (roll < 75) return Ask::none;
        // The node's plugin again: a failing one above all.
        return node.path.empty() ? Ask::crash : askOf(node.path);
    }

    void setPlugin() {
        const std::vector<size_t> plugins = pluginNodes();
        if (plugins.empty()) return addNode();
        const size_t client = pick(kSessions);
        // Now and then the node added last, which may carry a removed node's id.
        PlannedNode& node = nodes[pick(10) < 3 ? plugins.back() : plugins[pick(plugins.size())]];
        const Ask ask = drawAsk(node);
        const std::string path = pathOf(ask);
        note("client " + std::to_string(client) + " sets ch" + std::to_string(node.channel) + " node " +
             std::to_string(node.id) + " to " + nameOf(path));
        AskedSet set{client, node.channel, node.id, path, ask, clockMs, step, Overtaken::no, false, std::nullopt};
        // A path that names no plugin file is refused before anything changes.
        if (ask != Ask::missing) {
            const Overtaken overtaking =
                ask == Ask::emptyFile || path == node.path ? Overtaken::perhaps : Overtaken::definitely;
            for (AskedSet& earlier : sets)
                if (!earlier.ok && earlier.channel == node.channel && earlier.node == node.id)
                    earlier.overtaken = std::max(earlier.overtaken, overtaking);
            if (ask == Ask::emptyFile) {
                node.orPath = path;
                node.crashRan = false;
            } else {
                if (path != node.path) node.crashRan = node.killed = false;
                node.path = path;
                node.orPath.reset();
            }
        }
        set.childKilled = node.killed && path == node.path;
        sentBy[client][node.channel].push_back(sets.size());
        sets.push_back(set);
        sessions[client]->send(nlohmann::json{{"type", "dsp_set_plugin"}, {"channel", node.channel},
                                              {"nodeId", node.id}, {"path", path}}
                                   .dump());
    }

    // A rack edit on a thread of its own, which waits for its rack: the step
    // ends once the edit is handled or counted.
    void sendEdit(int32_t ch, const nlohmann::json& request) {
        const uint64_t before = rig.editsPosted(ch);
        Rig::Client& client = rig.request(request.dump());
        if (!waitUntil([&] { return client.handled || rig.editsPosted(ch) > before; }, rack_rest::kGiveUp))
            return fail("a rack edit was neither handled nor counted: " + request.dump());
        if (!client.handled) edits.push_back({&client, ch, rig.editsPosted(ch)});
    }

    // Most often a removed node's id comes back, on the channel it left, as a
    // plugin node: its old sets may still be owed.
    void addNode() {
        int32_t ch = int32_t(pick(2));
        const uint16_t types[] = {kPlugin, kPlugin, kPlugin, kEq, kSidechainEq};
        uint16_t type = types[pick(std::size(types))];
        uint32_t id = nextId;
        if (!removedIds.empty() && pick(10) < 8) {
            auto it = removedIds.begin();
            std::advance(it, ptrdiff_t(pick(removedIds.size())));
            std::tie(id, ch) = *it;
            type = kPlugin;
            removedIds.erase(it);
        } else {
            ++nextId;
        }
        const int listPos = int(pick(6));
        note("adds node " + std::to_string(id) + " (type " + std::to_string(type) + ") to ch" + std::to_string(ch) +
             " at " + std::to_string(listPos));
        nodes.push_back({ch, id, type, "", std::nullopt, false, false});
        sendEdit(ch, {{"type", "dsp_add_node"}, {"channel", ch}, {"nodeId", id}, {"nodeType", type},
                      {"listPos", listPos}});
    }

    // Most often a plugin node whose set is still owed.
    void removeSomeNode() {
        std::vector<size_t> owed;
        for (size_t i = 0; i < nodes.size(); ++i)
            for (const AskedSet& set : sets)
                if (!set.ok && set.channel == nodes[i].channel && set.node == nodes[i].id) {
                    owed.push_back(i);
                    break;
                }
        removeNode(!owed.empty() && pick(10) < 7 ? owed[pick(owed.size())] : pick(nodes.size()));
    }

    void removeNode(size_t index) {
        const PlannedNode node = nodes[index];
        note("removes ch" + std::to_string(node.channel) + " node " + std::to_string(node.id));
        for (AskedSet& set : sets)
            if (!set.ok && set.channel == node.channel && set.node == node.id) set.overtaken = Overtaken::definitely;
        nodes.erase(nodes.begin() + ptrdiff_t(index));
        removedIds.emplace(node.id, node.channel);
        sendEdit(node.channel, {{"type", "dsp_remove_node"}, {"channel", node.channel}, {"nodeId", node.id}});
    }

    void reorder() {
        const int32_t ch = int32_t(pick(2));
        const int from = int(pick(5)), to = int(pick(5));
        note("moves ch" + std::to_string(ch) + " position " + std::to_string(from) + " to " + std::to_string(to));
        sendEdit(ch, {{"type", "dsp_reorder_node"}, {"channel", ch}, {"fromIdx", from}, {"toIdx", to}});
    }

    void moveClock(int64_t ms) {
        note("clock +" + std::to_string(ms) + " ms");
        TestClock::advanceMs(ms);
        clockMs += ms;
        lastClockStep = step;
    }

    PlannedNode* nodeOf(int32_t ch, uint32_t id) {
        for (PlannedNode& node : nodes)
            if (node.channel == ch && node.id == id) return &node;
        return nullptr;
    }

    // The child's load goes on: its plugins are made in order, so a crashing
    // one runs when every plugin before it loads.
    bool openGate() {
        const std::set<pid_t> held = stopped();
        const auto run = pickRun([&](const Rig::HostedRun& r) {
            return !held.count(r.child) && gates.reached(r.child) && !gates.opened(r.child);
        });
        if (!run) return false;
        openGateOf(*run, pick(10) < 3);
        return true;
    }

    void openGateOf(const Rig::HostedRun& run, bool slow) {
        note("opens the gate of the child of " + describeRun(run) + (slow ? ", its start slow" : ""));
        for (const auto& [id, ref] : run.nodes) {
            if (ref.empty() || ref == pathOf(Ask::gain)) continue;
            PlannedNode* node = nodeOf(run.channel, id);
            if (ref == pathOf(Ask::crash) && node && node->path == ref) node->crashRan = true;
            break;
        }
        gates.open(run.child, slow ? kSlowStartMs : 0);
    }

    bool killChild() {
        const auto run = pickRun([](const Rig::HostedRun&) { return true; });
        if (!run) return false;
        note("kills the child of " + describeRun(*run));
        for (const auto& [id, ref] : run->nodes) {
            for (AskedSet& set : sets)
                if (!set.ok && set.channel == run->channel && set.node == id) set.childKilled = true;
            if (PlannedNode* node = nodeOf(run->channel, id); node && node->path == ref) node->killed = true;
        }
        signalChild(run->child, SIGKILL);
        forgetStopped(run->child);
        return true;
    }

    bool stopChild() {
        const std::set<pid_t> held = stopped();
        const auto run = pickRun([&](const Rig::HostedRun& r) { return !held.count(r.child); });
        if (!run) return false;
        note("stops the child of " + describeRun(*run));
        signalChild(run->child, SIGSTOP);
        stoppedSince.emplace_back(step, run->child);
        return true;
    }

    void continueChild(pid_t child) {
        std::string whose = "a child no longer hosting";
        for (const Rig::HostedRun& run : rig.hostedRuns())
            if (run.child == child) whose = "the child of " + describeRun(run);
        note("continues " + whose);
        signalChild(child, SIGCONT);
        forgetStopped(child);
    }

    void forgetStopped(pid_t child) {
        std::erase_if(stoppedSince, [&](const auto& entry) { return entry.second == child; });
    }

    // ---- rest ----

    std::set<pid_t> stopped() const {
        std::set<pid_t> pids;
        for (const auto& [since, child] : stoppedSince) pids.insert(child);
        return pids;
    }

    // Mix passes, and the links let go freed, as the engine's threads would;
    // a stopped child no longer hosting is continued first, so that it can leave.
    void pump() {
        std::set<pid_t> hosting;
        for (const Rig::HostedRun& run : rig.hostedRuns()) hosting.insert(run.child);
        std::erase_if(stoppedSince, [&](const auto& entry) {
            if (hosting.count(entry.second)) return false;
            signalChild(entry.second, SIGCONT);
            return true;
        });
        for (int pass = 0; pass < 3; ++pass) rig.pump();
    }

    // At rest, the links let go freed, and at rest again.
    bool settle() {
        if (!rest.await(edits, stopped(), moving)) return false;
        pump();
        return rest.await(edits, stopped(), moving);
    }

    void settleAndCheck() {
        if (!settle()) return fail("the engine side never came to rest: " + moving);
        check();
    }

    void check() {
        checkAnswers();
        checkBounds();
        checkHosts();
        checkNothingLoadingInstalledEarly();
        checkChildBound();
    }

    // ---- checks ----

    // What the set's answer must say: nothing, when either answer keeps the rules.
    std::optional<bool> expected(const AskedSet& set) {
        if (set.ask == Ask::missing || set.ask == Ask::emptyFile) return false;
        if (set.overtaken == Overtaken::definitely) return true;
        const PlannedNode* node = nodeOf(set.channel, set.node);
        const bool crashed = set.ask == Ask::crash && node && node->crashRan;
        if (set.ask == Ask::crash)
            return crashed && set.overtaken == Overtaken::no ? std::optional<bool>(false) : std::nullopt;
        if (set.childKilled) return std::nullopt;
        return true;
    }

    // Each client's answers come in the order it sent its sets on that
    // channel, and each says what the set's plugin did.
    void checkAnswers() {
        for (size_t client = 0; client < kSessions && !failed(); ++client) {
            const std::vector<std::string> frames = sessions[client]->frames();
            for (size_t& seen = framesSeen[client]; seen < frames.size() && !failed(); ++seen) {
                const nlohmann::json answer = nlohmann::json::parse(frames[seen], nullptr, false);
                const int32_t ch = answer.value("channel", -1);
                std::vector<size_t>& sent = sentBy[client][ch];
                size_t& cursor = answeredOf[client][ch];
                if (cursor >= sent.size())
                    return fail("client " + std::to_string(client) + " got an answer of no set: " + frames[seen]);
                AskedSet& set = sets[sent[cursor]];
                if (answer.value("nodeId", 0u) != set.node || answer.value("path", std::string()) != set.path)
                    return fail("client " + std::to_string(client) + " got an answer out of its order on ch" +
                                std::to_string(ch) + ": the next owed was node " + std::to_string(set.node) + " " +
                                nameOf(set.path) + " (step " + std::to_string(set.step) + "), it got " + frames[seen]);
                ++cursor;
                set.ok = answer.value("ok", false);
                const std::optional<bool> want = expected(set);
                if (want && *set.ok != *want)
                    return fail("the set of node " + std::to_string(set.node) + " to " + nameOf(set.path) +
                                " (step " + std::to_string(set.step) + ") was answered " + frames[seen] +
                                ", where the answer is " + (*want ? "ok" : "not ok"));
            }
        }
    }

    void checkBounds() {
        for (const AskedSet& set : sets)
            if (!set.ok && clockMs - set.arrivalMs > kAnswerBoundMs)
                return fail("the set of node " + std::to_string(set.node) + " to " + nameOf(set.path) + " (step " +
                            std::to_string(set.step) + ") is unanswered " + std::to_string(clockMs - set.arrivalMs) +
                            " ms after it arrived");
    }

    void checkHosts() {
        for (const PlannedNode& node : nodes)
            if (rig.hostsOf(node.id).size() > 1)
                return fail("node " + std::to_string(node.id) + " has two hosts");
    }

    // A rack is installed with a plugin still loading only once a limit has
    // passed: the clock has moved since the set that asked for it.
    void checkNothingLoadingInstalledEarly() {
        const std::vector<Rig::HostedRun> runs = rig.hostedRuns();
        for (int32_t ch : {0, 1}) {
            std::map<uint32_t, std::string> now;
            for (const Rig::RackProgress::Run& installed : rig.rackProgress(ch).installed) {
                bool loading = false;
                for (const Rig::HostedRun& run : runs)
                    if (run.link == installed.link) loading = !run.loaded && !run.exited;
                for (const auto& [id, ref] : installed.nodes) {
                    now[id] = ref;
                    if (ref.empty() || installedBefore[ch][id] == ref || !loading) continue;
                    int asked = -1;
                    for (const AskedSet& set : sets)
                        if (set.channel == ch && set.node == id && set.path == ref) asked = set.step;
                    if (asked >= 0 && lastClockStep <= asked)
                        return fail("ch" + std::to_string(ch) + " node " + std::to_string(id) + " was installed with " +
                                    nameOf(ref) + " still loading before any limit passed");
                }
            }
            installedBefore[ch] = std::move(now);
        }
    }

    // The runs of each channel's installed rack and of the rack being made
    // ready, the most children the host may run once the links let go are
    // freed. The rack lock held keeps every rack as it is meanwhile.
    void checkChildBound() {
        std::lock_guard<std::mutex> rackLock(rig.server.rackMutex);
        const size_t bound = rig.childBoundHeld();
        // Children asked to leave may take a moment to go.
        if (!waitUntil([&] { return childrenOfThisProcess().live <= bound; }, rack_rest::kGiveUp))
            fail(std::to_string(childrenOfThisProcess().live) + " hosting children beyond the " +
                 std::to_string(bound) + " runs of the installed racks and the racks being made");
    }

    // ---- the end ----

    bool everythingAnswered() const {
        for (const AskedSet& set : sets)
            if (!set.ok) return false;
        for (const RackEdit& edit : edits)
            if (!edit.client->handled) return false;
        return true;
    }

    // Every child continued and let load, one step at a time, and the clock
    // moved until every request is answered; the checks hold all along.
    void windDown() {
        const bool checking = !failed();
        for (int more = 0; more < 64; ++more, ++step) {
            if (!stoppedSince.empty()) {
                continueChild(stoppedSince.front().second);
            } else if (const auto run = firstRun([&](const Rig::HostedRun& r) {
                           return gates.reached(r.child) && !gates.opened(r.child);
                       })) {
                openGateOf(*run, false);
            } else if (everythingAnswered()) {
                return;
            } else {
                moveClock(5100);
            }
            if (!settle()) return abandon("the engine side never came to rest while winding down: " + moving);
            if (checking) check();
        }
        abandon("requests still unanswered after the schedule wound down");
    }

    // Every wait for a rack ends, so that the rig can end.
    void abandon(const std::string& why) {
        fail(why);
        rig.server.rebuilds.end();
    }

    // Once quiet, every node plays what its client last set and nothing else is hosted.
    void checkWhenQuiet() {
        const auto freed = [&] {
            rig.pump();
            return rig.retiredLinks() == 0;
        };
        if (!waitUntil(freed, rack_rest::kGiveUp)) return fail("children asked to leave were never freed");
        std::set<uint32_t> hostable;
        for (const PlannedNode& node : nodes) {
            if (node.type != kPlugin) continue;
            const auto wanted = [&](const std::string& path) {
                return path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path};
            };
            const std::vector<std::string> hosts = rig.hostsOf(node.id);
            const std::string installed = rig.installedPlugins(node.channel)[node.id];
            const bool asWanted = hosts == wanted(node.path) && installed == node.path;
            const bool asAlso = node.orPath && hosts == wanted(*node.orPath) && installed == *node.orPath;
            if (!asWanted && !asAlso)
                return fail("once quiet, node " + std::to_string(node.id) + " plays " + nameOf(installed) +
                            " where its client last set " + nameOf(node.path));
            if (!hosts.empty()) hostable.insert(node.id);
        }
        size_t running = 0;
        for (const Rig::HostedRun& run : rig.hostedRuns()) {
            running += run.exited ? 0 : 1;
            for (const auto& [id, ref] : run.nodes)
                if (!ref.empty() && !hostable.count(id))
                    return fail("once quiet, node " + std::to_string(id) + " is hosted with nothing set");
        }
        if (!waitUntil([&] { return childrenOfThisProcess().live <= running; }, rack_rest::kGiveUp))
            fail(std::to_string(childrenOfThisProcess().live) + " children for " + std::to_string(running) +
                 " running runs once quiet");
    }

    const unsigned seed;
    std::mt19937 random;
    FixtureGates gates;  // before the rig: every child it starts is gated
    TempDir emptyFile;
    Rig rig;
    rack_rest::RestWatch rest;
    std::vector<Rig::Session*> sessions;
    std::vector<PlannedNode> nodes;
    std::vector<AskedSet> sets;
    // Per client and channel: its sets in the order sent, and how many are answered.
    std::map<size_t, std::map<int32_t, std::vector<size_t>>> sentBy;
    std::map<size_t, std::map<int32_t, size_t>> answeredOf;
    std::map<size_t, size_t> framesSeen;
    std::vector<RackEdit> edits;
    // The children stopped, each with the step that stopped it, oldest first.
    std::vector<std::pair<int, pid_t>> stoppedSince;
    std::map<uint32_t, int32_t> removedIds;  // and the channel each left
    std::map<int32_t, std::map<uint32_t, std::string>> installedBefore;
    uint32_t nextId = 20;
    int step = 0;
    int lastClockStep = -1;
    int64_t clockMs = 0;
    std::vector<std::string> log;
    std::string failure;
    std::string moving;  // what kept the engine side from rest, when something did
};

}  // namespace

TEST(ChannelRackSchedules, SeededInterleavingsAnswerEverySetInOrderWithinItsBound) {
    for (unsigned seed : seedsToRun(kInterleavingsInSuite)) {
        Interleaving interleaving(seed);
        interleaving.run();
        if (interleaving.failed()) break;
    }
}

}  // namespace channel_rack_schedule_test
