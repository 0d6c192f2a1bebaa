#pragma once
// Plugin states read with no lock held: a client's read and a rack's
// snapshot plan their reads under the plugin host mutex (which pins the
// links they ask), ask the children with every lock let go, and finish under
// the mutex again. A child that does not answer holds only the reads of its
// own nodes, up to one order limit in all.
#include <mutex>
#include <thread>
#include <vector>

#include "engine/plugins/plugin_host.h"

class PinnedStateReads {
public:
    PinnedStateReads(std::mutex& hostMutex, PluginHost& host) : hostMutex(hostMutex), host(host) {}
    // Unpins what was not finished, taking the host mutex: never destroyed
    // while the caller holds it unfinished.
    ~PinnedStateReads();
    PinnedStateReads(const PinnedStateReads&) = delete;
    PinnedStateReads& operator=(const PinnedStateReads&) = delete;

    // Under the host mutex: the node's read as it plays, or as its run
    // would carry it into another for `pluginRef`. False when there is none.
    bool addPlaying(uint32_t nodeId);
    bool addCarried(uint32_t nodeId, const std::string& pluginRef);
    // With no lock held: the children of different links are asked at once.
    void make();
    // make() in two: each link's reads start on a thread of their own, and
    // are awaited (a link no thread could be given for is read then).
    void begin();
    void await();
    // Under the host mutex; the reads keep their answers.
    void finish();
    const std::vector<PluginStateRead>& list() const { return reads; }

private:
    std::mutex& hostMutex;
    PluginHost& host;
    std::vector<PluginStateRead> reads;
    WorkerProcessLink::Deadline due = 0;
    std::vector<std::thread> helpers;
    std::vector<const WorkerProcessLink*> unhelped;
    bool finished = false;
};
