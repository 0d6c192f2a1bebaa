// The requests that put a plugin into a plugin node, read its state back and
// show or hide its editor. Setting a plugin holds rackMutex across no wait:
// the set is posted to its channel, whose driver makes the rack that holds
// it, and every set's answer, one that needed no rack too, is sent in its
// channel's order once the racks before it are installed. The plugin host
// mutex is held only around each host call.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>

#include "engine/base/console_line.h"
#include "engine/core/audio_engine.h"
#include "engine/plugins/plugin_ref_check.h"
#include "engine/server/channel_rebuilds.h"
#include "engine/server/base64.h"
#include "engine/server/client_text_bounds.h"
#include "engine/server/message_handlers.h"
#include "engine/server/pinned_state_reads.h"
#include "engine/server/rack_node_fields.h"
#include "engine/server/set_answer_bound.h"
#include "engine/server/wire_fields.h"

namespace {

std::string refusedMessage(const std::string& reason) {
    return "The request was refused: " + reason + ". Nothing changed.";
}

RackControl& pluginRack(WireRequest& r) {
    if (!r.server.rack) throw std::runtime_error("this engine has no rack operations");
    return *r.server.rack;
}

// A present value that is not text, or past its bound, refuses the request.
bool readPluginText(const WireRequest& r, const char* key, size_t limit, std::string& out, std::string& reason) {
    if (r.fields.text(key, limit, out, reason) != TextRead::refused) return true;
    return refuseRack(r.type, nullptr, reason);
}

std::string setPluginResult(int32_t channel, int32_t nodeId, const std::string& path, bool ok,
                            const std::string& failure = {}) {
    nlohmann::json answer = {{"type", "dsp_set_plugin_result"}, {"channel", channel}, {"nodeId", nodeId},
                             {"path", path}, {"ok", ok}};
    if (!ok)
        answer["message"] = failure.empty() ? std::string("That plugin could not be started.")
                                            : "That plugin could not be started: " + failure + ".";
    return dumpCompact(answer);
}

// The state a set asked its plugin to take; empty, with a line saying so, for none.
std::vector<uint8_t> requestedState(uint32_t nodeId, const std::string& state) {
    std::vector<uint8_t> bytes;
    if (state.empty()) {
        printOutLine("[vocari-engine] plugin set with NO saved state node=" + std::to_string(nodeId));
        return bytes;
    }
    if (base64Decode(state, bytes) && !bytes.empty()) return bytes;
    printOutLine("[vocari-engine] plugin state UNDECODABLE node=" + std::to_string(nodeId) +
                 " b64chars=" + std::to_string(state.size()));
    return {};
}

// The node's plugin in the chain is `path`: no set of another path waits.
bool nodeStillWants(AudioEngine& engine, int32_t channel, uint32_t nodeId, const std::string& path) {
    std::lock_guard<std::mutex> lock(engine.control.engineMutex);
    for (const NodeShadow& node : engine.shadowRack(channel))
        if (node.nodeId == nodeId) return node.pluginText == path;
    return false;
}

// Under the plugin host lock: the node's child for `path` was started and
// has not refused its load or exited (one still loading counts as started).
bool childStarted(PluginHost& host, uint32_t nodeId, const std::string& path) {
    const WorkerProcessLink* link = host.linkOfNode(nodeId);
    return link && host.nodePluginPathIs(nodeId, path) && !link->childHasExited();
}

// Under the rack lock: the installed rack planned `path` for the node in a
// run it could not start before its limit, which counts as one still loading then.
bool leftToStart(EngineServer& server, int32_t channel, uint32_t nodeId, const std::string& path) {
    if (!server.rebuilds.holds(channel)) return false;
    const std::vector<PartedPlugin>& left = server.rebuilds.of(channel).leftToStart;
    return std::any_of(left.begin(), left.end(),
                       [&](const PartedPlugin& p) { return p.nodeId == nodeId && p.pluginRef == path; });
}

// Under the rack lock: a new number for the node's set, never given before on its channel.
uint64_t countSet(EngineServer& server, int32_t channel, uint32_t nodeId) {
    if (!server.rebuilds.holds(channel)) return 0;
    ChannelRebuild& state = server.rebuilds.of(channel);
    return state.setsOfNode[nodeId] = ++state.setsNumbered;
}

// Under the rack lock: the number of the set the node was last given, for
// a set that repeats it; a node given its plugin otherwise gets one now.
uint64_t lastSet(EngineServer& server, int32_t channel, uint32_t nodeId) {
    if (!server.rebuilds.holds(channel)) return 0;
    const std::map<uint32_t, uint64_t>& sets = server.rebuilds.of(channel).setsOfNode;
    const auto it = sets.find(nodeId);
    return it == sets.end() ? countSet(server, channel, nodeId) : it->second;
}

// Under the rack lock: the node was set to another plugin, or removed, after set number `set`.
bool replacedSince(EngineServer& server, int32_t channel, uint32_t nodeId, uint64_t set) {
    if (!server.rebuilds.holds(channel)) return false;
    const std::map<uint32_t, uint64_t>& sets = server.rebuilds.of(channel).setsOfNode;
    const auto it = sets.find(nodeId);
    return it == sets.end() || it->second != set;
}

// What a set asked of its node, as its answer judges it.
enum class SetKind {
    change,   // the node is given the path, and a rack hosts it
    repeat,   // the path the node was last set to: nothing changes, and the earlier set's fate is its own
    refused,  // a path that cannot be a plugin here: nothing changes
};

// One set of a node's plugin, as its answer needs it.
struct SetOfNode {
    int32_t channel = 0;
    uint32_t nodeId = 0;
    uint64_t number = 0;  // among the channel's sets
    SetKind kind = SetKind::change;
    std::string path, state;
};

// The one rule for every set's answer, made once the sets before it on its
// channel were answered and, for a set that needs a rack, once a rack that
// holds it was installed (under the rack lock), or its rack failed
// (`failure` names why). A cleared plugin, and a set that a later set of its
// node replaced or whose node was removed, did not fail; any other set is
// answered by what the installed rack did for its node: whether the node's
// child hosts its path and neither refused the load nor exited.
std::string setAnswer(EngineServer& server, const SetOfNode& set, const std::string& failure) {
    const int32_t nodeId = int32_t(set.nodeId);
    if (set.kind == SetKind::refused) return setPluginResult(set.channel, nodeId, set.path, false);
    if (!failure.empty()) return setPluginResult(set.channel, nodeId, set.path, false, failure);
    if (set.path.empty() || replacedSince(server, set.channel, set.nodeId, set.number))
        return setPluginResult(set.channel, nodeId, set.path, true);
    // A repeated set restarts nothing and hands the plugin no state.
    const bool handsState = set.kind == SetKind::change;
    if (leftToStart(server, set.channel, set.nodeId, set.path)) {
        std::vector<uint8_t> bytes = handsState ? requestedState(set.nodeId, set.state) : std::vector<uint8_t>{};
        if (!bytes.empty())
            server.rebuilds.of(set.channel).statesForLaterRuns.push_back({set.nodeId, set.number, set.path,
                                                                          std::move(bytes)});
        return setPluginResult(set.channel, nodeId, set.path, true);
    }
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    const bool started = childStarted(server.pluginHost, set.nodeId, set.path);
    if (started && handsState) {
        const std::vector<uint8_t> bytes = requestedState(set.nodeId, set.state);
        if (!bytes.empty()) server.pluginHost.holdPluginState(set.nodeId, bytes.data(), bytes.size());
    }
    return setPluginResult(set.channel, nodeId, set.path, started);
}

// A set's answer at its bound, while the rack that holds it is still being
// made, taken without the rack lock: a plugin that has not loaded by then
// counts as started, as one still loading at its rack's limit does, and one
// whose child for that path already refused its load or exited does not.
// The rack's installing later keeps the set's books by the rule above.
std::string answerAsItStands(EngineServer& server, const SetOfNode& set) {
    const int32_t nodeId = int32_t(set.nodeId);
    if (set.kind == SetKind::refused) return setPluginResult(set.channel, nodeId, set.path, false);
    if (set.path.empty()) return setPluginResult(set.channel, nodeId, set.path, true);
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    const WorkerProcessLink* link = server.pluginHost.linkOfNode(set.nodeId);
    const bool failed = link && server.pluginHost.nodePluginPathIs(set.nodeId, set.path) && link->childHasExited();
    return setPluginResult(set.channel, nodeId, set.path, !failed);
}

OwedAnswer owedAnswer(WireRequest& r, uint64_t after, const SetOfNode& set) {
    EngineServer& server = r.server;
    std::weak_ptr<EngineServer::ClientConn> client = r.conn;
    OwedAnswer owed;
    owed.edit = after;
    owed.pay = [&server, client, set](const std::string& failure, bool send) {
        std::string answer = setAnswer(server, set, failure);
        if (const auto conn = client.lock(); conn && send) server.send(*conn, answer);
    };
    owed.due = answeredAsItStandsBy(r.arrived);
    owed.payAtBound = [&server, client, set] {
        if (const auto conn = client.lock()) server.send(*conn, answerAsItStands(server, set));
    };
    return owed;
}

// The set's answer now, or "" when it is queued behind those its channel
// still owes: an answer that overtook them would tell its client of a
// plugin that an earlier answer then seems to undo.
std::string answerInTurn(WireRequest& r, uint64_t after, const SetOfNode& set) {
    if (r.server.queueChannelAnswer(set.channel, owedAnswer(r, after, set))) return "";
    return setAnswer(r.server, set, {});
}

// The same in the turn the set took before the rack lock (`turn` 0: none).
// A turn that is gone was answered as the set stood when the engine stopped.
std::string answerInTakenTurn(WireRequest& r, uint64_t turn, uint64_t after, const SetOfNode& set) {
    if (turn == 0) return answerInTurn(r, after, set);
    r.server.fillChannelAnswer(set.channel, turn, owedAnswer(r, after, set));
    return "";
}

// Under the rack lock: `path` is what the node was last set to, and the node
// either hosts it or waits for a rack of its channel that will. Its set
// changes nothing: it is answered once that rack is installed, if it is not yet.
bool repeatsLastSet(EngineServer& server, int32_t channel, uint32_t nodeId, const std::string& path,
                    uint64_t& after) {
    if (!server.engine || !server.rebuilds.holds(channel) || !nodeStillWants(*server.engine, channel, nodeId, path))
        return false;
    after = 0;
    {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        if (server.pluginHost.nodePluginPathIs(nodeId, path)) return true;
    }
    const ChannelRebuild& state = server.rebuilds.of(channel);
    after = state.posted.load(std::memory_order_acquire);
    return state.installedThrough < after;
}

// The set's answer, which the caller queues; empty when it is owed. The
// path's check needs no lock and is made before the rack lock is taken.
std::string setPlugin(WireRequest& r) {
    EngineServer& server = r.server;
    RackControl& rack = pluginRack(r);
    const NodeRunChannelHook hook = pluginRunChannelHook(server);
    int32_t channel = 0, nodeId = 0;
    std::string reason, path, state;
    // The node keeps its plugin's path for as long as the plugin plays there,
    // and the host holds the state until the plugin's child takes it.
    const bool accepted = readRackNodeCommand(rack, r.fields, r.type, true, hook, channel, nodeId, &reason) &&
                          readPluginText(r, "path", kMaxPathBytes, path, reason) &&
                          readPluginText(r, "state", kMaxPluginStateBytes, state, reason);
    if (!accepted) {
        const nlohmann::json answer = {{"type", "dsp_set_plugin_result"},
                                       {"channel", memberWithinOr(r.fields, "channel", kMaxClientIdBytes, nullptr)},
                                       {"nodeId", memberWithinOr(r.fields, "nodeId", kMaxClientIdBytes, nullptr)},
                                       {"path", memberWithinOr(r.fields, "path", kMaxPathBytes, nullptr)},
                                       {"ok", false},
                                       {"message", refusedMessage(reason)}};
        return dumpCompact(answer);
    }
    const uint32_t id = uint32_t(nodeId);
    // A path that cannot be a plugin here would start a child that loads
    // nothing, or that waits for ever opening a pipe, while the node's working
    // plugin was already stopped for it: it is refused before anything
    // changes, and without the rack lock, however long racks take.
    if (!path.empty() && !namesLoadablePlugin(path))
        return answerInTurn(r, 0, {channel, id, 0, SetKind::refused, path, {}});
    // Its turn among the channel's answers is taken before the rack lock, which
    // a rack being made holds between its waits: however long the set waits
    // for it, its bound, counted from its arrival, pays it as it stands then.
    const uint64_t turn =
        server.reserveChannelAnswer(channel, owedAnswer(r, kEditNotPostedYet, {channel, id, 0, SetKind::change, path, {}}));
    std::unique_lock<std::mutex> rackLock(server.rackMutex);
    uint64_t after = 0;
    if (!path.empty() && repeatsLastSet(server, channel, id, path, after))
        return answerInTakenTurn(r, turn, after,
                                 {channel, id, lastSet(server, channel, id), SetKind::repeat, path, {}});
    {
        std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
        // A plugin the node ran on its own ends here; the rebuild below hosts
        // the new one with the stretch of the chain around it.
        server.pluginHost.stopRunSoft(id);
        rack.attachPluginHost(channel, nodeId, nullptr, path);
    }
    const SetOfNode set{channel, id, countSet(server, channel, id), SetKind::change, path, state};
    // The rebuild is the only one to start children: a node is never hosted
    // by a second child that a rebuild of its channel knows nothing of. The
    // answer is owed until a rack that holds the set is installed, and this
    // client's next request is read meanwhile.
    if (server.postChannelEdit(channel, rackLock, r.arrived, owedAnswer(r, 0, set), turn)) return "";
    return answerInTakenTurn(r, turn, 0, set);
}

}  // namespace

// A sender whose outbox is full is paced while its answer is queued: no
// other client's rack edit may wait for that.
void handleDspSetPlugin(WireRequest& r) {
    std::string answer = setPlugin(r);
    if (!answer.empty()) reply(r, std::move(answer));
}

void handleDspPluginStateGet(WireRequest& r) {
    int32_t channel = -1, nodeId = 0;
    std::string reason;
    if (!readIntField(r.type, r.fields, "channel", INT32_MIN, INT32_MAX, false, -1, channel, &reason) ||
        !readIntField(r.type, r.fields, "nodeId", 1, kMaxNodeId, true, 0, nodeId, &reason)) {
        const nlohmann::json answer = {{"type", "dsp_plugin_state"},
                                       {"channel", memberWithinOr(r.fields, "channel", kMaxClientIdBytes, nullptr)},
                                       {"nodeId", memberWithinOr(r.fields, "nodeId", kMaxClientIdBytes, nullptr)},
                                       {"ok", false},
                                       {"message", refusedMessage(reason)}};
        reply(r, dumpCompact(answer));
        return;
    }
    // Asked of the child with no lock held: one that does not answer holds
    // this request alone, up to its order limit.
    PinnedStateReads reads(r.server.pluginHostMutex, r.server.pluginHost);
    {
        std::lock_guard<std::mutex> hostLock(r.server.pluginHostMutex);
        reads.addPlaying(uint32_t(nodeId));
    }
    reads.make();
    {
        std::lock_guard<std::mutex> hostLock(r.server.pluginHostMutex);
        reads.finish();
    }
    const bool ok = !reads.list().empty() && reads.list().front().ok;
    nlohmann::json answer = {{"type", "dsp_plugin_state"}, {"channel", channel}, {"nodeId", nodeId}, {"ok", ok}};
    if (ok) {
        const std::vector<uint8_t>& bytes = reads.list().front().bytes;
        answer["state"] = base64Encode(bytes.data(), bytes.size());
    }
    reply(r, dumpCompact(answer));
}

void handleDspPluginEditor(WireRequest& r) {
    int32_t channel = 0, nodeId = 0;
    bool visible = true;
    if (!readChannelAndNode(r.type, r.fields, channel, nodeId)) return;
    if (!readBoolField(r.type, r.fields, "visible", true, visible)) return;
    pluginRack(r).setPluginEditorVisible(uint32_t(channel), uint32_t(nodeId), visible);
}
