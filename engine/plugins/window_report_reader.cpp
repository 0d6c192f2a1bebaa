#include "engine/plugins/window_report_reader.h"

#include <algorithm>

namespace {
// The child writes report n into its entry before it counts it, so the entry
// of the next report (the oldest of the eight) may be half written.
constexpr uint32_t kSafeReports = kWindowReportRing - 1;
}  // namespace

uint32_t dropRewrittenReports(std::vector<WindowReport>& copy, uint32_t first, uint32_t countAfter) {
    const uint32_t oldestSafe = countAfter - kSafeReports;
    const uint32_t overwritten = countAfter - first > kSafeReports ? oldestSafe - first : 0;
    const uint32_t dropped = std::min<uint32_t>(overwritten, uint32_t(copy.size()));
    copy.erase(copy.begin(), copy.begin() + dropped);
    return dropped;
}

void readWindowReportRing(const LinkHeader& header, uint32_t& cursor, std::vector<WindowReport>& out,
                          uint32_t& lost) {
    out.clear();
    lost = 0;
    const uint32_t written = linkLoad(header.windowReportCount);
    if (written == cursor) return;
    uint32_t unread = written - cursor;
    if (unread > kSafeReports) {
        lost = unread - kSafeReports;
        unread = kSafeReports;
    }
    const uint32_t first = written - unread;
    for (uint32_t k = first; k != written; ++k) out.push_back(header.windowReports[k % kWindowReportRing]);
    lost += dropRewrittenReports(out, first, linkLoad(header.windowReportCount));
    cursor = written;
}
