// Who makes a channel's racks, and when an edit is answered. An edit is
// counted and the channel's driver thread makes the racks while edits wait;
// a rack holds every edit counted before it was planned, and once it is
// installed the answers owed for those edits are paid, in the order their
// sets came, with the answers of sets that needed no rack among them. So a
// rack is installed at least once per settle limit while edits keep coming,
// and no client's thread waits for racks that other clients' edits need. An
// edit that changes none of the runs being made plays at once and waits for
// nothing. A rack that cannot be made fails the sets it held, and the
// channel's driver goes on with the edits after them.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "engine/base/console_line.h"
#include "engine/server/answers_at_bound.h"
#include "engine/server/channel_rack_ready.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "platform/win/clock.h"

namespace {

// Only for noticing that the engine stops: a posted edit or an installed
// rack wakes the waits.
constexpr auto kEndCheck = std::chrono::milliseconds(50);

// Why the rack holding the edits up to `through` could not be made.
struct RackFailure {
    uint64_t through = 0;
    std::string reason;
};

// An answer that cannot be made or queued is lost, and says so: the
// driver's thread goes on to the next.
void payOne(std::function<void(const std::string&, bool)>& pay, const std::string& failure, bool send,
            int32_t channel) {
    try {
        pay(failure, send);
    } catch (const std::exception& e) {
        printErrLine("[EngineServer] ch" + std::to_string(channel) + ": a set's answer could not be sent (" +
                     e.what() + ")");
    } catch (...) {
        printErrLine("[EngineServer] ch" + std::to_string(channel) + ": a set's answer could not be sent");
    }
}

// Under the rack lock: the answers at the front of the channel's queue whose
// edits the installed rack holds, or every answer once the engine stops. An
// answer leaves the queue once it was sent, so that a set judged without a
// rack, which is answered at once only when it finds the queue empty, never
// overtakes one being sent. One sent at its bound already only has its books kept.
void payOwedAnswers(ChannelRebuild& state, int32_t channel, bool all, const RackFailure* failed) {
    std::lock_guard<std::mutex> turn(state.payMutex);
    for (;;) {
        std::function<void(const std::string&, bool)> pay;
        std::string failure;
        bool send = true;
        {
            std::lock_guard<std::mutex> answerLock(state.answerMutex);
            if (state.owed.empty()) return;
            OwedAnswer& front = state.owed.front();
            if (!all && front.edit > state.installedThrough) return;
            if (failed && front.edit != 0 && front.edit <= failed->through) failure = failed->reason;
            pay = std::move(front.pay);
            send = !front.paidAtBound;
        }
        if (pay) payOne(pay, failure, send, channel);
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        state.owed.pop_front();
    }
}

// The rack holding the edits up to the installed mark could not be made: its
// sets are failed by name, and the edits waiting for it go on.
RackFailure rackFailed(ChannelRebuild& state, int32_t channel, std::unique_lock<std::mutex>& rackLock,
                       const std::string& what) {
    if (!rackLock.owns_lock()) rackLock.lock();
    printErrLine("[EngineServer] ch" + std::to_string(channel) + ": the rack could not be made (" + what +
                 "); the sets it held are answered not ok");
    return {state.installedThrough,
            "making the rack of channel " + std::to_string(channel) + " failed (" + what + ")"};
}

std::optional<RackFailure> makeRack(EngineServer& server, int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    try {
        makeChannelRackReady(server, channel, rackLock);
        return std::nullopt;
    } catch (const std::exception& e) {
        return rackFailed(state, channel, rackLock, e.what());
    } catch (...) {
        return rackFailed(state, channel, rackLock, "an unknown error");
    }
}

void driveChannel(EngineServer& server, int32_t channel) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    std::unique_lock<std::mutex> rackLock(server.rackMutex);
    while (!server.rebuilds.hasEnded()) {
        // A rack that left runs to start is followed at once by one that starts them.
        if (state.installedThrough < state.posted.load(std::memory_order_acquire) || !state.leftToStart.empty()) {
            const std::optional<RackFailure> failed = makeRack(server, channel, rackLock);
            payOwedAnswers(state, channel, false, failed ? &*failed : nullptr);
        } else {
            state.waitsBegun.fetch_add(1, std::memory_order_release);
            state.edited.wait_for(rackLock, kEndCheck);
        }
    }
    payOwedAnswers(state, channel, true, nullptr);
}

// Under the rack lock: the edit's number, with the channel's driver on its way.
uint64_t postEdit(EngineServer& server, int32_t channel, int64_t arrived) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    const uint64_t edit = state.posted.fetch_add(1, std::memory_order_acq_rel) + 1;
    state.waiting.push_back({edit, arrived});
    if (state.preparing && arrived < state.firstUnheldArrival.load(std::memory_order_relaxed))
        state.firstUnheldArrival.store(arrived, std::memory_order_release);
    if (!state.driver.joinable()) state.driver = std::thread(driveChannel, std::ref(server), channel);
    server.rebuilds.watchBounds([&rebuilds = server.rebuilds] { watchAnswerBounds(rebuilds); });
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
    rebuildChannelRuns(channel, rackLock, qpcNow());
}

void EngineServer::rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock, int64_t arrived) {
    if (needsNoRack(*this, channel)) return;
    ChannelRebuild& state = rebuilds.of(channel);
    const uint64_t mine = postEdit(*this, channel, arrived);
    while (state.installedThrough < mine && !rebuilds.hasEnded()) state.rackInstalled.wait_for(rackLock, kEndCheck);
}

bool EngineServer::postChannelEdit(int32_t channel, std::unique_lock<std::mutex>&, int64_t arrived,
                                   OwedAnswer answer, uint64_t turn) {
    if (!takesEdits(*this, channel)) return false;
    ChannelRebuild& state = rebuilds.of(channel);
    // An edit the rack being made already holds waits for that rack alone.
    answer.edit = needsNoRack(*this, channel) ? state.posted.load(std::memory_order_acquire)
                                              : postEdit(*this, channel, arrived);
    if (turn != 0) {
        fillChannelAnswer(channel, turn, std::move(answer));
        return true;
    }
    {
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        state.owed.push_back(std::move(answer));
    }
    rebuilds.answerQueued();
    return true;
}

uint64_t EngineServer::reserveChannelAnswer(int32_t channel, OwedAnswer placeholder) {
    if (!engine || !rebuilds.holds(channel)) return 0;
    ChannelRebuild& state = rebuilds.of(channel);
    placeholder.edit = kEditNotPostedYet;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        if (rebuilds.hasEnded()) return 0;
        ticket = ++state.ticketsGiven;
        placeholder.ticket = ticket;
        state.owed.push_back(std::move(placeholder));
    }
    rebuilds.answerQueued();
    return ticket;
}

bool EngineServer::fillChannelAnswer(int32_t channel, uint64_t turn, OwedAnswer answer) {
    ChannelRebuild& state = rebuilds.of(channel);
    bool payable = false;
    {
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        const auto at = std::find_if(state.owed.begin(), state.owed.end(),
                                     [turn](const OwedAnswer& owed) { return owed.ticket == turn; });
        if (at == state.owed.end()) return false;
        // What its bound may be sending now stays: only what the rack pays changes.
        at->edit = answer.edit;
        at->pay = std::move(answer.pay);
        payable = at == state.owed.begin() && at->edit <= state.installedThrough;
    }
    // No rack will come for it: the answers it held back go now, on this
    // thread, which must not wait under the rack lock for a client to read.
    if (payable) {
        const UnpacedQueuing unpaced;
        payOwedAnswers(state, channel, false, nullptr);
    }
    return true;
}

bool EngineServer::queueChannelAnswer(int32_t channel, OwedAnswer answer) {
    if (!engine || !rebuilds.holds(channel)) return false;
    ChannelRebuild& state = rebuilds.of(channel);
    // Checked under the answer lock: the driver pays what was queued before
    // the engine ended, and what comes after is answered by its caller.
    {
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        if (rebuilds.hasEnded() || (answer.edit == 0 && state.owed.empty())) return false;
        state.owed.push_back(std::move(answer));
    }
    rebuilds.answerQueued();
    return true;
}
