#include "engine/plugins/block_cadence.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Rounds in a row, each one period after the one before, before the timer is trusted.
constexpr int kRegularRoundsToLock = 4;
// The engine's pace follows a device clock, which drifts from this one. The
// prediction runs early by a 512th of a period per round, faster than any
// device drifts, so it always ends up ahead of the blocks: a timed wake then
// finds nothing, the event wait that follows catches the block, and the
// cadence re-locks from it. Drifting late instead would serve blocks ever
// later until one missed the engine's next pass.
constexpr int64_t kEarlyBiasDivisor = 512;
constexpr int64_t kLongestMarginNs = 1'000'000;
// Stop, orders and a dead parent are looked at between waits and have to be
// seen well inside 250 ms; longer blocks keep to the event (their kernel wake
// matters little beside such a period anyway).
constexpr int64_t kLongestTimedPeriodNs = 50'000'000;

}  // namespace

BlockCadence::BlockCadence(uint32_t sampleRate) : sampleRate(std::max<uint32_t>(sampleRate, 1)) {}

int64_t BlockCadence::periodNs() const { return roundFrames * 1'000'000'000 / sampleRate; }

// How long after a round is due the timer wakes: room for the engine's own
// jitter, still leaving most of the period to serve the round before the
// engine's next pass wants its output.
int64_t BlockCadence::marginNs() const { return std::min(periodNs() / 4, kLongestMarginNs); }

std::optional<int64_t> BlockCadence::timedWakeAt() const {
    if (state != State::Locked) return std::nullopt;
    return predictedArrivalNs + marginNs();
}

void BlockCadence::lockAfter(int64_t arrivalNs) {
    state = State::Locked;
    missesInRow = 0;
    predictedArrivalNs = arrivalNs + periodNs() - periodNs() / kEarlyBiasDivisor;
}

void BlockCadence::learnFrom(int64_t nowNs, int64_t frames) {
    state = State::Learning;
    if (frames != roundFrames) {
        roundFrames = frames;
        regularRounds = 0;
    } else if (lastArrivalNs >= 0 && std::llabs(nowNs - lastArrivalNs - periodNs()) <= periodNs() / 8) {
        ++regularRounds;
    } else {
        regularRounds = 0;
    }
    lastArrivalNs = nowNs;
    if (regularRounds >= kRegularRoundsToLock && periodNs() <= kLongestTimedPeriodNs) lockAfter(nowNs);
}

void BlockCadence::afterEventWake(int64_t nowNs, int64_t frames) {
    if (frames == 0) return;  // a time-out, or a set that brought no blocks
    if (frames < 0) {
        state = State::Learning;
        regularRounds = 0;
        lastArrivalNs = -1;
        return;
    }
    if (state == State::Relocking && frames == roundFrames) {
        // Soon after the timer woke for it: the drift the early bias makes.
        // Taking up from the timer's wake (the round came no earlier) keeps
        // the engine's phase when the round itself was a little late.
        if (nowNs - missedWakeNs <= marginNs()) return lockAfter(missedWakeNs);
        // Later, yet before the next round is due: a late pass, after which
        // the engine keeps its old phase; the next round is timed as
        // predicted. Missing that one too means the phase moved, and a round
        // after a pause in the blocks comes at a phase of its own: both are
        // learnt again.
        if (missesInRow < 2 && nowNs - predictedArrivalNs < periodNs()) {
            state = State::Locked;
            predictedArrivalNs += periodNs() - periodNs() / kEarlyBiasDivisor;
            return;
        }
    }
    learnFrom(nowNs, frames);
}

void BlockCadence::afterTimedWake(int64_t frames) {
    if (state != State::Locked) return;
    if (frames == 0) {
        state = State::Relocking;
        missedWakeNs = predictedArrivalNs + marginNs();
        ++missesInRow;
        return;
    }
    if (frames == roundFrames) {
        missesInRow = 0;
        predictedArrivalNs += periodNs() - periodNs() / kEarlyBiasDivisor;
        return;
    }
    // More than one round (the timer woke late) or another block size: the
    // arrival time of what came is unknown, so learn from the event again.
    state = State::Learning;
    roundFrames = std::max<int64_t>(frames, 0);
    regularRounds = 0;
    lastArrivalNs = -1;
}
