#pragma once
// Where each channel's rack stands. A channel has one installed rack, which
// plays, and at most one rack being made ready: planned from the chain,
// its new children started and waited for until each has loaded, refused its
// load, exited or passed the settle limit, then installed. Edits that arrive
// meanwhile are only counted; the rack made ready after this one holds them.
// The channel's own driver thread makes the racks, so no client's thread is
// kept making racks for others' edits; an edit's answer is owed until the
// first installed rack that holds it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugins/segment_descs.h"

class WorkerProcessLink;

// One hosted run of a rack as it was installed.
struct InstalledRun {
    uint32_t key = 0;
    const WorkerProcessLink* link = nullptr;  // compared, never used
    std::vector<vocari::SegmentNodeDesc> nodes;
};

// A plugin whose run exited, or passed the settle limit without loading,
// while it shared a child with others: it is hosted alone from then on, so
// that its neighbours play and later racks do not wait for it again.
struct PartedPlugin {
    uint32_t nodeId = 0;
    std::string pluginRef;
};

// An answer owed to a client, paid in its channel's queue of answers once
// the sets before it are paid and a rack that holds its edit is installed:
// on the channel's driver thread, with the rack lock held, by a queuing that
// never waits for the client. `failure` is empty, or names why the rack that
// held the edit could not be made; `send` is false when the answer went out
// at its bound already, and only the books are kept.
struct OwedAnswer {
    uint64_t edit = 0;  // 0: the answer needs no rack of its own
    // Names an answer whose turn was taken before its edit was posted.
    uint64_t ticket = 0;
    std::function<void(const std::string& failure, bool send)> pay;
    // The performance counter by which it is sent, as the set stands then,
    // whatever its rack does: by `payAtBound`, with no rack lock held.
    int64_t due = INT64_MAX;
    std::function<void()> payAtBound;
    bool paidAtBound = false;
};

// The edit of an answer whose turn is taken while its set waits for the rack
// lock: no rack pays it until the set is posted, and its bound pays it as it stands.
inline constexpr uint64_t kEditNotPostedYet = UINT64_MAX;

// An edit the installed rack does not hold yet, with the performance counter
// when its request arrived: the rack that holds it is installed, and its
// answer sent, within the bound that counts from then.
struct WaitingEdit {
    uint64_t edit = 0;
    int64_t arrived = 0;
};

// The state a set asked for while the run of its plugin was left to start:
// held for the plugin once a rack has started that run, unless its node was
// set again or removed before.
struct StateForLaterRun {
    uint32_t nodeId = 0;
    uint64_t set = 0;  // the set's number
    std::string pluginRef;
    std::vector<uint8_t> bytes;
};

// Every member but the atomics and the driver is read and written under the rack lock.
struct ChannelRebuild {
    // Edits posted to the channel, numbered from 1. Read without the rack
    // lock by the wait for children, which looks again at the chain when it moves.
    std::atomic<uint64_t> posted{0};
    // The newest edit the installed rack holds.
    uint64_t installedThrough = 0;
    // Each edit the installed rack does not hold yet: a rack made after it waits the less.
    std::deque<WaitingEdit> waiting;
    // The arrival of the first edit posted since the rack being made was
    // last planned, which only the next rack holds: this one makes way for
    // it in time. Written under the rack lock, read by the rack without it.
    std::atomic<int64_t> firstUnheldArrival{INT64_MAX};
    bool preparing = false;
    // The runs of the rack being made ready, as last planned. An edit after
    // which the chain plans the same runs changes no child: the engine plays
    // it at once and the rack installs it with the rest.
    std::vector<std::vector<vocari::SegmentNodeDesc>> planning;
    // Signalled, with the rack lock, when a rack is installed.
    std::condition_variable rackInstalled;
    // Signalled, with the rack lock, when an edit is posted.
    std::condition_variable edited;
    // The channel's set answers in the order their sets came; the driver
    // takes one off only once it is sent, so a queue found empty has nothing
    // on its way either. Under `answerMutex`, which is taken after the rack
    // lock when both are held, so that a set judged without a rack is queued
    // without the rack lock.
    std::mutex answerMutex;
    std::deque<OwedAnswer> owed;
    uint64_t ticketsGiven = 0;  // under answerMutex
    // Whoever sends the answers at the queue's front holds it while it does
    // (the driver after the rack lock, the bound watch alone), so that the
    // two never send out of turn; taken before `answerMutex`.
    std::mutex payMutex;
    // Makes the channel's racks while edits wait; started with the first edit.
    std::thread driver;
    // Each wait the driver begins with nothing to do until something changes
    // (an edit, a child's load or exit, the clock): once it has moved twice
    // after a change, the driver has looked at that change.
    std::atomic<uint64_t> waitsBegun{0};
    std::vector<InstalledRun> installed;
    std::vector<PartedPlugin> parted;
    // The plugins of runs the installed rack planned but could not start
    // before its limit: their sets are answered as for a run still loading
    // then, and the driver makes the next rack at once to start them.
    std::vector<PartedPlugin> leftToStart;
    std::vector<StateForLaterRun> statesForLaterRuns;
    // The number of the plugin set each node of the channel was last given,
    // by node id: a set whose node was set to another plugin before its rack
    // was installed was replaced, which is no failure, and so was one whose
    // node was removed, whose entry goes with it. Numbers come from
    // `setsNumbered` and are never given twice, so that a node added again
    // under the same id never takes an old set's number.
    std::map<uint32_t, uint64_t> setsOfNode;
    uint64_t setsNumbered = 0;
};

class ChannelRebuilds {
public:
    static constexpr size_t kChannels = 7;

    bool holds(int32_t channel) const { return channel >= 0 && size_t(channel) < kChannels; }
    ChannelRebuild& of(int32_t channel) { return channels[size_t(channel)]; }
    // Ends every wait for children now and from now on: the engine stops.
    void end() {
        ended.store(true, std::memory_order_release);
        std::lock_guard<std::mutex> lock(watchMutex);
        watchWake.notify_all();
    }
    // An answer was queued on some channel: the bound watch, asleep while no
    // answer is owed, looks again.
    void answerQueued() {
        std::lock_guard<std::mutex> lock(watchMutex);
        ++answersQueued;
        watchWake.notify_all();
    }
    uint64_t answersQueuedSoFar() {
        std::lock_guard<std::mutex> lock(watchMutex);
        return answersQueued;
    }
    // On the bound watch: until an answer is queued after `seen` was read, or the engine stops.
    void awaitAnswerQueued(uint64_t seen) {
        std::unique_lock<std::mutex> lock(watchMutex);
        watchWake.wait(lock, [&] { return answersQueued != seen || hasEnded(); });
    }
    // After end(), with no lock held: each driver has paid what it owed, and
    // the bound watch has stopped. The threads are taken under the rack lock,
    // under which an edit asks whether the engine has ended before it starts
    // one: an edit counted before end() has its driver taken here, and one
    // after it starts none.
    void joinDrivers(std::mutex& rackMutex) {
        std::vector<std::thread> drivers;
        {
            std::lock_guard<std::mutex> rackLock(rackMutex);
            for (ChannelRebuild& channel : channels)
                if (channel.driver.joinable()) drivers.push_back(std::move(channel.driver));
            if (boundWatch.joinable()) drivers.push_back(std::move(boundWatch));
        }
        for (std::thread& driver : drivers) driver.join();
    }
    // Under the rack lock, with the first edit: the thread that sends answers at their bound.
    template <typename Watch>
    void watchBounds(Watch watch) {
        if (!boundWatch.joinable()) boundWatch = std::thread(watch);
    }
    bool hasEnded() const { return ended.load(std::memory_order_acquire); }
    // For tests, set before any edit: called on a channel's driver, with the
    // rack lock held, before each plan of a rack; what it throws fails the rack.
    std::function<void(int32_t channel)> beforePlan;

private:
    std::array<ChannelRebuild, kChannels> channels;
    std::atomic<bool> ended{false};
    std::thread boundWatch;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    uint64_t answersQueued = 0;  // under watchMutex
};
