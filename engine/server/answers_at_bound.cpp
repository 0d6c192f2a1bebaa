#include "engine/server/answers_at_bound.h"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/base/console_line.h"
#include "engine/server/channel_rebuilds.h"
#include "platform/win/clock.h"

namespace {

// Polled rather than timed while answers are owed: the bound runs on the
// performance counter, which a test can hold still or move at once. With
// none owed the watch sleeps until one is queued.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Under the turn to pay: how far the queue is due (its entries up to the last
// one due, each not sent yet, in the queue's order: an entry whose request
// waited longer before it was queued can fall due before those ahead of it,
// which are then answered as they stand too), and whether any entry is still
// to be sent at all.
struct DueScan {
    size_t through = 0;
    bool unsent = false;
};

DueScan scanDue(ChannelRebuild& state, int64_t now) {
    std::lock_guard<std::mutex> answerLock(state.answerMutex);
    DueScan scan;
    for (size_t i = 0; i < state.owed.size(); ++i) {
        if (state.owed[i].paidAtBound) continue;
        scan.unsent = true;
        if (state.owed[i].due <= now) scan.through = i + 1;
    }
    return scan;
}

// True while the channel owes an answer not sent yet.
bool payDueAnswers(ChannelRebuild& state, int64_t now) {
    std::lock_guard<std::mutex> turn(state.payMutex);
    const DueScan scan = scanDue(state, now);
    const size_t through = scan.through;
    // Only the driver takes entries off the queue, and it waits for the turn:
    // the entries stay where they are meanwhile.
    for (size_t i = 0; i < through; ++i) {
        std::function<void()> pay;
        {
            std::lock_guard<std::mutex> answerLock(state.answerMutex);
            if (state.owed[i].paidAtBound) continue;
            pay = state.owed[i].payAtBound;
        }
        try {
            if (pay) pay();
        } catch (const std::exception& e) {
            printErrLine(std::string("[EngineServer] a set's answer could not be sent at its bound (") + e.what() +
                         ")");
        }
        std::lock_guard<std::mutex> answerLock(state.answerMutex);
        state.owed[i].paidAtBound = true;
    }
    return scan.unsent;
}

}  // namespace

void watchAnswerBounds(ChannelRebuilds& rebuilds) {
    while (!rebuilds.hasEnded()) {
        const uint64_t queued = rebuilds.answersQueuedSoFar();
        const int64_t now = qpcNow();
        bool owed = false;
        for (int32_t channel = 0; rebuilds.holds(channel); ++channel)
            owed = payDueAnswers(rebuilds.of(channel), now) || owed;
        if (owed)
            std::this_thread::sleep_for(kPoll);
        else
            rebuilds.awaitAnswerQueued(queued);
    }
}
