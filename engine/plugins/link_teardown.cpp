#include "engine/plugins/link_teardown.h"

#include <algorithm>

#include "platform/win/clock.h"

namespace {

constexpr LONGLONG kTicksPerMs = kQpcFrequency / 1000;
// One wait on a child lasts at most this long before the grace is looked at
// again: the grace runs on the performance counter, which a test may hold
// still or move on while a wait lasts.
constexpr LONGLONG kGraceSliceMs = 20;

// Until the child has exited or the shared grace has passed.
void awaitWithinGrace(const WorkerProcessLink& link, LONGLONG dueQpc) {
    for (;;) {
        const LONGLONG leftTicks = dueQpc - qpcNow();
        if (leftTicks <= 0) return;
        const LONGLONG leftMs = (leftTicks + kTicksPerMs - 1) / kTicksPerMs;
        if (link.awaitChildExit(DWORD(std::min(leftMs, kGraceSliceMs)))) return;
    }
}

}  // namespace

void endLinksTogether(std::vector<std::unique_ptr<WorkerProcessLink>>& links, DWORD graceMs) {
    // Counted from before the first child is told, so every child's leaving
    // falls within the grace.
    const LONGLONG due = qpcNow() + LONGLONG(graceMs) * kTicksPerMs;
    for (const auto& link : links)
        if (link) link->requestStop();
    for (const auto& link : links)
        if (link) awaitWithinGrace(*link, due);
    for (const auto& link : links)
        if (link) link->terminateChild();
    // Each teardown now finds its child gone or dying, and only reaps it.
    links.clear();
}
