#pragma once
// Reads an event log that the audio side published, without a lock, and turns
// each new publication into lines: one per kept record, one for the records
// that did not fit, and one for the publications overwritten before a read.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/event_snapshot.h"
#include "engine/diagnostics/event_line_format.h"

// What the reader keeps per snapshot: the last version it accepted and a
// scratch copy of the log, so a read never allocates a log of its own.
template <class T>
struct SnapshotReader {
    uint64_t lastVersion = 0;
    T scratch{};
};

template <uint32_t N>
void formatEventRecords(const EngineEventLog<N>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    const uint32_t kept = log.count < N ? log.count : N;
    for (uint32_t i = 0; i < kept; ++i) {
        const EngineEvent& e = log.records[i];
        lines.push_back(EventLine{e.seq, isNotableEventCode(e.code), formatEngineEvent(e, side, index)});
    }
    if (log.dropped != 0)
        lines.push_back(EventLine{kept ? log.records[kept - 1].seq : 0, false, droppedEventsText(side, index, log.dropped)});
}

void formatEventRecords2(const EngineEventLog<2>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines);
void formatEventRecords3(const EngineEventLog<3>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines);
void formatEventRecords4(const EngineEventLog<4>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines);
void formatEventRecords24(const EngineEventLog<24>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines);

// Accepts a stable publication newer than the last one into reader.scratch,
// has `format` append its lines, and puts the missed-publications line before
// them when publications were overwritten unread. A publication in progress,
// a torn copy or an old version appends nothing.
template <class T, class Format>
void readPublishedEvents(const VersionedSnapshot<T>& snapshot, SnapshotReader<T>& reader, uint8_t side,
                         int32_t index, const char* word, std::vector<EventLine>& lines, Format format) {
    const uint64_t previous = reader.lastVersion;
    if (!readSnapshot(snapshot, reader.scratch, reader.lastVersion)) return;
    const uint64_t gap = (reader.lastVersion - previous) / 2;
    const size_t first = lines.size();
    format(reader.scratch, lines);
    if (gap > 1 && lines.size() > first) {
        const uint64_t seq = lines[first].sequence;
        lines.insert(lines.begin() + std::ptrdiff_t(first),
                     EventLine{seq, false, missedSnapshotsText(side, index, gap, word)});
    }
}

void readHealSnapshot(const EventSnapshot<2>& snapshot, SnapshotReader<EngineEventLog<2>>& reader, uint8_t side,
                      int32_t index, const char* word, std::vector<EventLine>& lines);
void readCloseSnapshot(const EventSnapshot<4>& snapshot, SnapshotReader<EngineEventLog<4>>& reader, uint8_t side,
                       int32_t index, const char* word, std::vector<EventLine>& lines);
void readOpenSnapshot(const EventSnapshot<24>& snapshot, SnapshotReader<EngineEventLog<24>>& reader, uint8_t side,
                      int32_t index, const char* word, std::vector<EventLine>& lines);
