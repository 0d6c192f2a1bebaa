#pragma once
// The children a rack starts, launched with no lock held: a launch can take
// long on a busy machine, and every client's edit, the other channels'
// drivers and every state read wait for the rack and plugin host locks. The
// driver lets the rack lock go around each launch and takes the link in
// under the locks after, coping with edits that landed meanwhile as it does
// with those that land while new children settle.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/plugins/segment_descs.h"
#include "engine/server/rack_in_making.h"

class WorkerProcessLink;

// The rack lock let go for a scope, and held again at its end however it ends.
class RackLockLetGo {
public:
    explicit RackLockLetGo(std::unique_lock<std::mutex>* lock) : lock(lock && lock->owns_lock() ? lock : nullptr) {
        if (this->lock) this->lock->unlock();
    }
    ~RackLockLetGo() {
        if (lock) lock->lock();
    }
    RackLockLetGo(const RackLockLetGo&) = delete;
    RackLockLetGo& operator=(const RackLockLetGo&) = delete;

private:
    std::unique_lock<std::mutex>* lock;
};

// The children a rack launches, counted by the plugin host until they are
// adopted or given up (see PluginHost::countLaunches). Counted and settled
// under the host mutex; one destroyed unsettled takes the mutex to settle.
class CountedLaunches {
public:
    CountedLaunches(std::mutex& hostMutex, PluginHost& host) : hostMutex(hostMutex), host(host) {}
    ~CountedLaunches();
    CountedLaunches(const CountedLaunches&) = delete;
    CountedLaunches& operator=(const CountedLaunches&) = delete;
    void add(size_t n) {
        host.countLaunches(n);
        counted += n;
    }
    void settle() {
        host.uncountLaunches(counted);
        counted = 0;
    }

private:
    std::mutex& hostMutex;
    PluginHost& host;
    size_t counted = 0;
};

// With no lock held: a child launched for each of the plan's entries named
// (null where it could not be, or the engine stops), several at once: a
// launch waits for its child's first steps, tens of ms on a busy machine, and
// a plan may hold dozens of runs. Past `startBy()` (the performance counter,
// which may draw nearer meanwhile) no launch begins, but for the first when
// `oneAnyway` (so that every rack moves on): the entries never begun are
// returned, in the plan's order, for a later rack to start.
std::vector<size_t> launchRunsFor(const RackInMaking& c, const RunPlan& plan, const std::vector<size_t>& entries,
                                  std::vector<std::unique_ptr<WorkerProcessLink>>& launched,
                                  const std::function<int64_t()>& startBy, bool oneAnyway);
// Under the rack lock, which each lets go while its child launches; the link
// is adopted by the plugin host, or null.
WorkerProcessLink* startPluginFor(RackInMaking& c, const vocari::SegmentNodeDesc& desc);
WorkerProcessLink* startSegmentFor(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& nodes);
