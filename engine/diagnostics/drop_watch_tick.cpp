/*
 * Turns one level tick's inputs into drop events and client messages. Session threads add to or
 * update a queue under the request mutex; the tick swaps that queue out whole and does the rest of
 * its work without the lock. It samples the engine, marks plugins that just loaded, compares the
 * counters with the tracker, attaches causes and asks for a report. Clients are served last, so a
 * replay can include the event reported in the same tick.
 */
#include "engine/diagnostics/drop_watch_tick.h"

#include <algorithm>
#include <optional>

#include "engine/diagnostics/drop_causes.h"
#include "engine/diagnostics/drop_events.h"

namespace {
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Exact, case-sensitive match: any other text, an empty one included, gives 0.
uint32_t clockModeOf(const std::string& source) {
    if (source == "asio") return 2;
    if (source == "timer") return 1;
    return 0;
}

DropWatchSnapshot takeSnapshot(StreamWatch& watch, DropWatchHost& host, const DropWatchTickInputs& in) {
    DropWatchSnapshot s;
    s.nowMs = in.steadyMs;
    s.tickCountMs = in.tickCountMs;
    s.unbiasedMs = in.unbiasedMs;
    s.clockMode = clockModeOf(in.clockSource);
    s.clockTickFrames = in.clockTickFrames;
    s.channelDb = in.channelDb;
    s.stripDb = in.stripDb;
    // The host gets the snapshot with times, clock and levels already set. The listener fields are
    // stored after this call, so they replace whatever it left there.
    host.fillEngineCounters(s);
    // Written by the listener thread; a value from its last poll or the one before will do.
    s.listenerPolledMs = watch.listenerPolledMs.load(kRelaxed);
    // Each load stands alone, so a bus's flag and its time may come from different polls.
    for (uint32_t b = 0; b < kEngineBuses; ++b) {
        s.busCapturing[b] = watch.busCapturing[b].load(kRelaxed);
        s.busLastCapturingMs[b] = watch.busLastCapturingMs[b].load(kRelaxed);
    }
    return s;
}

// A plugin that reports itself loaded where the previous tick did not (or
// had no such node) marks its channel.
void markLoadedPlugins(DropWatchState& state, DropWatchSnapshot& s, const std::vector<PluginNodeMark>& nodes) {
    s.pluginLoaded.fill(0);
    // The first tick has nothing to compare with; without this test every plugin already running
    // would count as just loaded.
    if (state.pluginNodesValid) {
        for (const PluginNodeMark& node : nodes) {
            if (!node.loaded || node.channel >= kEngineChannels) continue;
            // A node is known by channel and id together: node 7 loaded on channel 1, then seen
            // loaded on channel 2, marks channel 2.
            const auto before = std::find_if(state.pluginNodes.begin(), state.pluginNodes.end(), [&](const auto& p) {
                return p.channel == node.channel && p.nodeId == node.nodeId;
            });
            if (before == state.pluginNodes.end() || !before->loaded) s.pluginLoaded[node.channel] = 1;
        }
    }
    // Replaced even when nothing was marked. A node missing from this tick is forgotten and counts
    // as new if it returns loaded.
    state.pluginNodes = nodes;
    state.pluginNodesValid = true;
}

bool contains(const std::vector<uint64_t>& list, uint64_t socket) {
    return std::find(list.begin(), list.end(), socket) != list.end();
}

void replay(StreamWatch& watch, DropWatchHost& host, const DropWatchRequest& request) {
    DropWatchState& state = watch.drop;
    if (!contains(state.watchers, request.socket)) state.watchers.push_back(request.socket);
    const bool thisEngine = request.engineStartUtcMs == watch.engineStartUtcMs;
    uint64_t written = 0;
    for (const AudioDropEvent& event : state.history) {
        // Sequence numbers compare only within one engine start. With 5, 6 and 7 kept, since_seq 5
        // replays 6 and 7, but a client naming another start gets all three.
        if (thisEngine && event.seq <= request.sinceSeq) continue;
        host.write(request.socket, audioDropJson(event));
        ++written;
    }
    host.logLine(std::string("drop watch: a client asked (") + (thisEngine ? "this engine" : "another engine start") +
                 ", since_seq=" + std::to_string(int64_t(request.sinceSeq)) + "), replayed " +
                 std::to_string(written) + (written == 1 ? " record" : " records"));
}

void deliver(StreamWatch& watch, DropWatchHost& host, const std::vector<DropWatchRequest>& taken,
             const std::string& eventText) {
    DropWatchState& state = watch.drop;
    const std::vector<uint64_t> clients = host.clientSockets();
    std::vector<DropWatchRequest> collected;
    // Queue order matters: a departure cancels only the requests before it, so ask, leave, ask
    // again keeps the last one.
    for (const DropWatchRequest& r : taken) {
        if (r.kind == 0) {
            std::erase(state.watchers, r.socket);
            std::erase_if(collected, [&](const DropWatchRequest& c) { return c.socket == r.socket; });
        } else {
            collected.push_back(r);
        }
    }
    std::erase_if(state.watchers, [&](uint64_t socket) { return !contains(clients, socket); });
    if (!eventText.empty()) {
        // A watcher asking in this tick gets the event in its replay instead.
        for (uint64_t socket : state.watchers) {
            const bool asking = std::any_of(collected.begin(), collected.end(),
                                            [&](const DropWatchRequest& c) { return c.socket == socket; });
            if (!asking) host.write(socket, eventText);
        }
    }
    // Replays come after the live loop because replay() adds new watchers; done earlier, the list
    // would grow before the event went out. The client check drops requests whose socket has since
    // gone.
    for (const DropWatchRequest& r : collected)
        if (contains(clients, r.socket)) replay(watch, host, r);
}
}  // namespace

void queueDropWatchRequest(StreamWatch& watch, std::atomic<bool>& enabled, uint64_t socket,
                           uint64_t engineStartUtcMs, uint64_t sinceSeq) {
    {
        std::lock_guard<std::mutex> lock(watch.drop.requestMutex);
        // A client's requests that no tick has served yet fold into its
        // latest: however fast it asks, it costs one line and one replay a tick.
        std::vector<DropWatchRequest>& requests = watch.drop.requests;
        // Searching from the back finds the socket's newest entry. If that is a departure, the
        // request goes behind it, so the departure cannot cancel it.
        const auto pending = std::find_if(requests.rbegin(), requests.rend(),
                                          [socket](const DropWatchRequest& r) { return r.socket == socket; });
        if (pending != requests.rend() && pending->kind == 1)
            *pending = DropWatchRequest{socket, 1, engineStartUtcMs, sinceSeq};
        else
            requests.push_back(DropWatchRequest{socket, 1, engineStartUtcMs, sinceSeq});
    }
    // The mutex publishes the request, not this relaxed flag, which only tells the level thread
    // that there is a reason to tick.
    enabled.store(true, kRelaxed);
}

void queueDropWatchDeparture(StreamWatch& watch, uint64_t socket) {
    std::lock_guard<std::mutex> lock(watch.drop.requestMutex);
    watch.drop.requests.push_back(DropWatchRequest{socket, 0, 0, 0});
}

void runDropWatchTick(StreamWatch& watch, DropWatchHost& host, const DropWatchTickInputs& in) {
    std::vector<DropWatchRequest> taken;
    {
        std::lock_guard<std::mutex> lock(watch.drop.requestMutex);
        // The swap keeps the lock short and leaves an empty queue; later requests wait for the
        // next tick.
        taken.swap(watch.drop.requests);
    }
    DropWatchSnapshot snapshot = takeSnapshot(watch, host, in);
    markLoadedPlugins(watch.drop, snapshot, in.pluginNodes);

    std::vector<DropSite> sites;
    diffDropCounters(watch.drop.tracker, snapshot, sites);
    std::optional<RouteMatrix> routes;
    if (!sites.empty()) routes = host.audibleRoutes();
    trackDropCauses(watch, snapshot, sites, routes ? &*routes : nullptr);

    std::string eventText;
    // Called even when this tick found no site, since drops held back earlier may now be due.
    const HeldBackReport report = reportHeldBackDrops(watch.drop, snapshot.nowMs, in.utcMs, watch.engineStartUtcMs);
    if (report.reported) {
        // A report can have a console line and no event; the text then stays empty and watchers
        // are sent nothing live.
        if (report.event) eventText = audioDropJson(*report.event);
        host.logLine(report.line);
    }
    deliver(watch, host, taken, eventText);
}
