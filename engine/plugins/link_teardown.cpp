#include "engine/plugins/link_teardown.h"

#include <algorithm>
#include <chrono>

void endLinksTogether(std::vector<std::unique_ptr<WorkerProcessLink>>& links, DWORD graceMs) {
    for (const auto& link : links)
        if (link) link->requestStop();
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (const auto& link : links) {
        if (!link) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        link->awaitChildExit(DWORD(std::max<int64_t>(0, left.count())));
    }
    for (const auto& link : links)
        if (link) link->terminateChild();
    // Each teardown now finds its child gone or dying, and only reaps it.
    links.clear();
}
