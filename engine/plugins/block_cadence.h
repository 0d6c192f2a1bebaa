#pragma once
// When a hosting child's audio thread expects the engine's next blocks, learnt
// from what its own wakes find. While blocks come regularly the thread sleeps
// on a plain timer to just after the next one is due instead of on the event,
// so the engine's event set finds nobody asleep and makes no kernel call.
#include <cstdint>
#include <optional>

class BlockCadence {
public:
    explicit BlockCadence(uint32_t sampleRate);

    // The time to sleep to on a timer, or none: wait on the event.
    std::optional<int64_t> timedWakeAt() const;

    // What a wake found: `frames` of input published since the previous wake
    // (0: none; -1: a count that cannot be trusted, such as a lost sequence).
    // An event wake's time is when the round arrived, near enough.
    void afterEventWake(int64_t nowNs, int64_t frames);
    void afterTimedWake(int64_t frames);

    bool locked() const { return state == State::Locked; }

private:
    enum class State { Learning, Locked, Relocking };

    int64_t periodNs() const;
    int64_t marginNs() const;
    void learnFrom(int64_t nowNs, int64_t frames);
    void lockAfter(int64_t arrivalNs);

    const uint32_t sampleRate;
    State state = State::Learning;
    int64_t roundFrames = 0;      // frames per round of blocks, as last seen
    int64_t lastArrivalNs = -1;   // when the previous round was seen on an event wake
    int regularRounds = 0;        // rounds in a row that came one period after the one before
    int64_t predictedArrivalNs = 0;  // of the next round while locked; of the missed one while relocking
    int64_t missedWakeNs = 0;        // the timed wake that found nothing
    int missesInRow = 0;             // timed wakes in a row that found nothing
};
