/*
 * Appends the lines of a copied driver-load log to the caller's list. Records are taken in order
 * up to the array's capacity; the one that announced the stored channel table is replaced by that
 * table, the others go through the shared formatter, and a last line tells of dropped records.
 */
#include "engine/diagnostics/asio_event_log.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kChannelListCode = 55;
constexpr uint32_t kTableCapacity = sizeof(AsioHostLog::channels) / sizeof(AsioHostLog::channels[0]);
constexpr uint32_t kLogCapacity = sizeof(AsioHostLog::log.records) / sizeof(AsioHostLog::log.records[0]);

void appendChannelList(const AsioHostLog& copy, const EngineEvent& e, std::vector<EventLine>& lines) {
    const int64_t announced = int64_t(e.args[0]);
    const uint64_t n = announced > 0 ? uint64_t(announced) : 0;
    // Bounded by what was stored, what fits and what was announced: 40 announced with 32 available
    // prints 32 lines and then "8 more".
    const uint64_t m = std::min<uint64_t>({copy.channelTableCount, kTableCapacity, n});
    for (uint64_t c = 0; c < m; ++c) {
        const AsioChannelLine& ch = copy.channels[c];
        // A name may fill its whole field without a terminator.
        const std::string name(ch.name, strnlen(ch.name, sizeof ch.name));
        lines.push_back(EventLine{e.seq, false,
                                  "[AsioEngine] ch" + std::to_string(c) + (ch.isInput ? " [in] " : " [out] ") + "\"" +
                                      name + "\" sampleType=" + std::to_string(int32_t(ch.sampleType))});
    }
    if (n > m)
        lines.push_back(EventLine{e.seq, false, "[AsioEngine] " + std::to_string(n - m) + " more channel lines not kept"});
}

}  // namespace

void printAsioEventLog(const AsioHostLog& copy, std::vector<EventLine>& lines) {
    const uint32_t kept = std::min(copy.log.count, kLogCapacity);
    for (uint32_t i = 0; i < kept; ++i) {
        const EngineEvent& e = copy.log.records[i];
        // The table belongs to one record, matched by sequence number; a channel-list record with
        // another number prints as an ordinary event.
        if (e.code == kChannelListCode && e.seq == copy.channelTableSequence) {
            appendChannelList(copy, e, lines);
            continue;
        }
        lines.push_back(EventLine{e.seq, isNotableEventCode(e.code), formatEngineEvent(e, kEventSideAsio, 0)});
    }
    // This line borrows the last kept record's sequence number, or 0 when none was kept.
    if (copy.log.dropped != 0)
        lines.push_back(EventLine{kept ? copy.log.records[kept - 1].seq : 0, false,
                                  droppedEventsText(kEventSideAsio, 0, copy.log.dropped)});
}
