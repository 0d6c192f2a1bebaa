/*
 * Collects the new records of all event logs as text lines in table.lines, sorts them by sequence
 * number and prints them on request. Each log goes through its own reader in the table, so the
 * same table has to be passed on every call.
 */
#include "engine/diagnostics/stream_events.h"

#include <algorithm>

#include "engine/diagnostics/asio_event_log.h"

namespace {
// Appends heals, then closes, then opens. The stable sort below keeps this order where sequence
// numbers are equal.
void readStreamLogs(const EventSnapshot<2>& heals, const EventSnapshot<4>& closes, const EventSnapshot<24>& opens,
                    StreamEventReaders& readers, uint8_t side, int32_t index, std::vector<EventLine>& lines) {
    readHealSnapshot(heals, readers.heals, side, index, "heals", lines);
    readCloseSnapshot(closes, readers.closes, side, index, "closes", lines);
    readOpenSnapshot(opens, readers.opens, side, index, "opens", lines);
}
}  // namespace

void pollStreamEvents(const EngineEventStore& store, CounterTable& table, bool print, const DiagnosticOutput& output) {
    std::vector<EventLine>& lines = table.lines;
    lines.clear();
    for (int c = 0; c < EngineEventStore::kCaptureChannels; ++c)
        readStreamLogs(store.captureHeal[c], store.captureClose[c], store.captureOpen[c], table.capture[size_t(c)],
                       kEventSideCapture, c, lines);
    for (int s = 0; s < EngineEventStore::kRenderStrips; ++s)
        readStreamLogs(store.renderHeal[s], store.renderClose[s], store.renderOpen[s], table.render[size_t(s)],
                       kEventSideRender, s, lines);
    // The mix thread and the ASIO host have one log each, so their index is 0.
    readPublishedEvents(store.mixThread, table.mixThread, kEventSideEngine, 0, "starts", lines,
                        [](const EngineEventLog<3>& log, std::vector<EventLine>& out) {
                            formatEventRecords3(log, kEventSideEngine, 0, out);
                        });
    readPublishedEvents(store.asioLog, table.asio, kEventSideAsio, 0, "driver reports", lines,
                        [](const AsioHostLog& log, std::vector<EventLine>& out) { printAsioEventLog(log, out); });
    // Stable, so a missed-publications line stays before its records and a
    // dropped-records line after them.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const EventLine& a, const EventLine& b) { return a.sequence < b.sequence; });
    // Reading and sorting happen even without printing. The next call clears the lines, so a
    // caller that wants them must take them before it.
    if (!print) return;
    for (const EventLine& line : lines) output.write(line.notable, line.text);
}
