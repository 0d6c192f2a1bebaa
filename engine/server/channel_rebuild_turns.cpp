// Who makes a channel's racks, and when an edit is answered. An edit is
// counted and the channel's driver thread makes the racks while edits wait;
// a rack holds every edit counted before it was planned, and once it is
// installed the answers owed for those edits are paid. So a rack is
// installed at least once per settle limit while edits keep coming, and no
// client's thread waits for racks that other clients' edits need. An edit
// that changes none of the runs being made plays at once and waits for
// nothing.
#include <chrono>

#include "engine/server/channel_rack_ready.h"
#include "engine/server/engine_server.h"
#include "platform/win/clock.h"

namespace {

// Only for noticing that the engine stops: a posted edit or an installed
// rack wakes the waits.
constexpr auto kEndCheck = std::chrono::milliseconds(50);

// Under the rack lock: the answers owed for edits the installed rack holds,
// or every answer once the engine stops.
void payOwedAnswers(ChannelRebuild& state, bool all) {
    std::vector<OwedAnswer> due;
    std::erase_if(state.owed, [&](OwedAnswer& owed) {
        if (!all && owed.edit > state.installedThrough) return false;
        due.push_back(std::move(owed));
        return true;
    });
    for (OwedAnswer& owed : due) owed.pay();
}

void driveChannel(EngineServer& server, int32_t channel) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    std::unique_lock<std::mutex> rackLock(server.rackMutex);
    while (!server.rebuilds.hasEnded()) {
        if (state.installedThrough < state.posted.load(std::memory_order_acquire)) {
            makeChannelRackReady(server, channel, rackLock);
            payOwedAnswers(state, false);
        } else {
            state.waitsBegun.fetch_add(1, std::memory_order_release);
            state.edited.wait_for(rackLock, kEndCheck);
        }
    }
    payOwedAnswers(state, true);
}

// Under the rack lock: the edit's number, with the channel's driver on its way.
uint64_t postEdit(EngineServer& server, int32_t channel) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    const uint64_t edit = state.posted.fetch_add(1, std::memory_order_acq_rel) + 1;
    state.postedAt.emplace_back(edit, qpcNow());
    if (!state.driver.joinable()) state.driver = std::thread(driveChannel, std::ref(server), channel);
    state.edited.notify_one();
    return edit;
}

// The channel has a driver to make its racks, now and from now on.
bool takesEdits(const EngineServer& server, int32_t channel) {
    return server.engine && server.rebuilds.holds(channel) && !server.rebuilds.hasEnded();
}

// Under the rack lock: the edit changes nothing the driver must make.
bool needsNoRack(EngineServer& server, int32_t channel) {
    if (!takesEdits(server, channel)) return true;
    const ChannelRebuild& state = server.rebuilds.of(channel);
    return state.preparing && rackInMakingHoldsChain(server, channel);
}

}  // namespace

void EngineServer::rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    if (needsNoRack(*this, channel)) return;
    ChannelRebuild& state = rebuilds.of(channel);
    const uint64_t mine = postEdit(*this, channel);
    while (state.installedThrough < mine && !rebuilds.hasEnded()) state.rackInstalled.wait_for(rackLock, kEndCheck);
}

bool EngineServer::postChannelEdit(int32_t channel, std::unique_lock<std::mutex>&, OwedAnswer answer) {
    if (needsNoRack(*this, channel)) {
        if (!takesEdits(*this, channel) || rebuilds.of(channel).owed.empty()) return false;
        // A channel's answers leave in the order their sets came: one that
        // needs no rack of its own follows those still owed, or it would tell
        // its client of a plugin that an earlier answer then seems to undo.
        ChannelRebuild& state = rebuilds.of(channel);
        answer.edit = state.owed.back().edit;
        state.owed.push_back(std::move(answer));
        return true;
    }
    answer.edit = postEdit(*this, channel);
    rebuilds.of(channel).owed.push_back(std::move(answer));
    return true;
}
