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

// Polled rather than timed: the bound runs on the performance counter, which
// a test can hold still or move at once.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Under the turn to pay: the queue's entries up to the last one due, each
// not sent yet, in the queue's order (an entry whose request waited longer
// before it was queued can fall due before those ahead of it, which are then
// answered as they stand too).
size_t dueThrough(ChannelRebuild& state, int64_t now) {
    std::lock_guard<std::mutex> answerLock(state.answerMutex);
    size_t through = 0;
    for (size_t i = 0; i < state.owed.size(); ++i)
        if (!state.owed[i].paidAtBound && state.owed[i].due <= now) through = i + 1;
    return through;
}

void payDueAnswers(ChannelRebuild& state, int64_t now) {
    std::lock_guard<std::mutex> turn(state.payMutex);
    const size_t through = dueThrough(state, now);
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
}

}  // namespace

void watchAnswerBounds(ChannelRebuilds& rebuilds) {
    while (!rebuilds.hasEnded()) {
        const int64_t now = qpcNow();
        for (int32_t channel = 0; rebuilds.holds(channel); ++channel) payDueAnswers(rebuilds.of(channel), now);
        std::this_thread::sleep_for(kPoll);
    }
}
