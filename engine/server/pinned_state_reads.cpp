/*
 * Reads the state of many plugin nodes in phases: the add calls register reads with the host,
 * begin and await carry them out, and finish hands them back. Reads are grouped by worker link,
 * with a helper thread per link when there are several, so one slow child does not hold up the
 * others. The list must not grow between begin and await, because the helpers hold a reference to
 * it.
 */
#include "engine/server/pinned_state_reads.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/win/thread_start.h"

namespace {

// One link's reads, one after another, all by one deadline: a child that
// stopped answering costs its nodes one order limit together.
void readFromLink(std::vector<PluginStateRead>& reads, const WorkerProcessLink* link,
                  WorkerProcessLink::Deadline due) {
    for (PluginStateRead& read : reads) {
        // Several threads may walk the same list without a lock because each works on the entries
        // of its own link.
        if (read.link != link) continue;
        try {
            // An exception leaving a helper thread would end the process, so a failed read becomes
            // an entry with ok false and no bytes.
            PluginHost::makeStateRead(read, due);
        } catch (const std::exception&) {
            read.ok = false;
            read.bytes.clear();
        }
    }
}

}  // namespace

// The joins come first because destroying a joinable thread ends the process, and finish must not
// run while a helper still writes to an entry.
PinnedStateReads::~PinnedStateReads() {
    // Left early (an exception): reads begun are awaited, none is begun.
    for (std::thread& helper : helpers) helper.join();
    if (finished || reads.empty()) return;
    std::lock_guard<std::mutex> hostLock(hostMutex);
    finish();
}

bool PinnedStateReads::addPlaying(uint32_t nodeId) {
    // Room is made before the host begins the read, so a failed allocation can't leave a begun
    // read missing from the list that finish walks.
    reads.reserve(reads.size() + 1);
    PluginStateRead read;
    if (!host.beginStateRead(nodeId, read)) return false;
    reads.push_back(std::move(read));
    return true;
}

bool PinnedStateReads::addCarried(uint32_t nodeId, const std::string& pluginRef) {
    reads.reserve(reads.size() + 1);
    PluginStateRead read;
    if (!host.beginCarriedStateRead(nodeId, pluginRef, read)) return false;
    reads.push_back(std::move(read));
    return true;
}

void PinnedStateReads::make() {
    begin();
    await();
}

void PinnedStateReads::begin() {
    // One deadline is taken for all links, so the total wait does not grow with their number.
    due = WorkerProcessLink::orderDeadline();
    std::vector<const WorkerProcessLink*> links;
    for (const PluginStateRead& read : reads)
        if (read.link && std::find(links.begin(), links.end(), read.link) == links.end()) links.push_back(read.link);
    // One link's reads need no thread but this one.
    if (links.size() == 1) {
        unhelped = links;
        return;
    }
    for (const WorkerProcessLink* link : links) {
        try {
            helpers.push_back(startThread(readFromLink, std::ref(reads), link, due));
        } catch (const std::system_error&) {
            // When no thread can be started, the link's reads are made on the calling thread in
            // await.
            unhelped.push_back(link);
        }
    }
}

void PinnedStateReads::await() {
    // Done before joining, so these reads overlap with the helpers' instead of following them.
    for (const WorkerProcessLink* link : unhelped) readFromLink(reads, link, due);
    unhelped.clear();
    for (std::thread& helper : helpers) helper.join();
    helpers.clear();
}

void PinnedStateReads::finish() {
    if (finished) return;
    // Set before the loop, so a second call or the destructor never hands the same reads to the
    // host twice, even if the loop throws.
    finished = true;
    for (PluginStateRead& read : reads) host.finishStateRead(read);
}
