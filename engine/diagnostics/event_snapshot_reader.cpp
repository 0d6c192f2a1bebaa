/*
 * Gives the header's templates plain, named entry points for fixed log sizes. The first group
 * formats a log the caller already holds; the second reads a published snapshot through readLog,
 * which appends lines only when a new, stable publication was accepted. Size 3 has only the first
 * form.
 */
#include "engine/diagnostics/event_snapshot_reader.h"

void formatEventRecords2(const EngineEventLog<2>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    formatEventRecords(log, side, index, lines);
}
void formatEventRecords3(const EngineEventLog<3>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    formatEventRecords(log, side, index, lines);
}
void formatEventRecords4(const EngineEventLog<4>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    formatEventRecords(log, side, index, lines);
}
void formatEventRecords24(const EngineEventLog<24>& log, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    formatEventRecords(log, side, index, lines);
}

namespace {
template <uint32_t N>
void readLog(const EventSnapshot<N>& snapshot, SnapshotReader<EngineEventLog<N>>& reader, uint8_t side, int32_t index,
             const char* word, std::vector<EventLine>& lines) {
    // Side and index go in twice: here for the missed-publications line and in the callback for
    // the records, so both carry the same prefix.
    readPublishedEvents(snapshot, reader, side, index, word, lines,
                        [&](const EngineEventLog<N>& log, std::vector<EventLine>& out) {
                            formatEventRecords(log, side, index, out);
                        });
}
}  // namespace

// A reader must stay with one snapshot, since its last version is meaningful only there. Going
// from version 4 to 10 means three publications, so a line saying 3 precedes the records of the
// last one.
void readHealSnapshot(const EventSnapshot<2>& snapshot, SnapshotReader<EngineEventLog<2>>& reader, uint8_t side,
                      int32_t index, const char* word, std::vector<EventLine>& lines) {
    readLog(snapshot, reader, side, index, word, lines);
}
void readCloseSnapshot(const EventSnapshot<4>& snapshot, SnapshotReader<EngineEventLog<4>>& reader, uint8_t side,
                       int32_t index, const char* word, std::vector<EventLine>& lines) {
    readLog(snapshot, reader, side, index, word, lines);
}
void readOpenSnapshot(const EventSnapshot<24>& snapshot, SnapshotReader<EngineEventLog<24>>& reader, uint8_t side,
                      int32_t index, const char* word, std::vector<EventLine>& lines) {
    readLog(snapshot, reader, side, index, word, lines);
}
