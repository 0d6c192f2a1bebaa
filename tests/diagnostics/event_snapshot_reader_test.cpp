/*
 * Checks the path engine events take from a fixed-size log, through a versioned snapshot, to text
 * lines and finally to an output sink. The snapshot tests fill an EngineEventLog, publish it and
 * read it back through a SnapshotReader, whose lastVersion decides whether a read yields lines and
 * how many publications were missed. A reader must therefore be kept from one read to the next.
 * The ASIO tests skip the snapshot and hand a filled log straight to the printer, and the closing
 * test polls a whole store to check the order across logs.
 */
#include "engine/diagnostics/event_snapshot_reader.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/diagnostics/asio_event_log.h"
#include "engine/diagnostics/stream_events.h"
#include "tests/diagnostics/event_records.h"

namespace event_snapshot_reader_test {

namespace {

std::vector<std::string> texts(const std::vector<EventLine>& lines) {
    std::vector<std::string> out;
    for (const EventLine& l : lines) out.push_back(l.text);
    return out;
}

// Publishes `times` times; the snapshot's version moves by 2 each time.
template <uint32_t N>
void publishTimes(EventSnapshot<N>& snapshot, const EngineEventLog<N>& log, int times) {
    // The log is const here and the same content goes out again, so repeated calls imitate
    // publications a reader missed without adding records.
    for (int i = 0; i < times; ++i) publishEventSnapshot(snapshot, log);
}

TEST(EventSnapshotReader, MissedPublicationsAreCountedBeforeTheLatestRecords) {
    auto snapshot = std::make_unique<EventSnapshot<2>>();
    SnapshotReader<EngineEventLog<2>> reader;
    EngineEventLog<2> log{};
    addRecord(log, 37, 40);
    addRecord(log, 38, 41);
    publishTimes(*snapshot, log, 2);  // version 4
    std::vector<EventLine> lines;
    // This read only brings the reader to version 4; its lines are thrown away because the next
    // read's gap is what matters.
    readHealSnapshot(*snapshot, reader, kEventSideCapture, 2, "heals", lines);
    ASSERT_EQ(reader.lastVersion, 4u);
    lines.clear();

    // The reader stands at 4, so the gap is (10 - 4) / 2 = 3. The printed 3 counts publications,
    // not records: the log holds two.
    publishTimes(*snapshot, log, 3);  // version 10: three publications since the last read
    readHealSnapshot(*snapshot, reader, kEventSideCapture, 2, "heals", lines);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{
                                "[AudioEngine] capture ch2: 3 heals since the last line; only the last is printed",
                                "[AudioEngine] capture ch2 was device-invalidated - reopening",
                                "[AudioEngine] capture ch2 reopen failed - retrying every second until it opens or "
                                "another device is picked"}));
    // The count line borrows the sequence of the first record, 40, so ordering by sequence can
    // keep it directly ahead of the records it introduces.
    EXPECT_EQ(lines[0].sequence, 40u);
    EXPECT_FALSE(lines[0].notable);

    lines.clear();
    readHealSnapshot(*snapshot, reader, kEventSideCapture, 2, "heals", lines);
    EXPECT_TRUE(lines.empty()) << "the same version is printed once";
}

TEST(EventSnapshotReader, UnpublishedOrChangingVersionsYieldNothing) {
    auto snapshot = std::make_unique<EventSnapshot<4>>();
    SnapshotReader<EngineEventLog<4>> reader;
    std::vector<EventLine> lines;
    // Version 0 means nothing was published, and the reader stays at 0.
    readCloseSnapshot(*snapshot, reader, kEventSideRender, 1, "closes", lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(reader.lastVersion, 0u);

    EngineEventLog<4> log{};
    addRecord(log, 36, 5);
    publishEventSnapshot(*snapshot, log);
    // An odd version marks the records as being written. The reader must leave lastVersion alone
    // here, or the finished publication would later look already read.
    snapshot->version.store(3);  // a publication under way
    readCloseSnapshot(*snapshot, reader, kEventSideRender, 1, "closes", lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(reader.lastVersion, 0u);

    // From 0 to 2 is a single publication, so the line appears without a count of missed ones
    // before it.
    snapshot->version.store(2);  // the one publication, now stable
    readCloseSnapshot(*snapshot, reader, kEventSideRender, 1, "closes", lines);
    EXPECT_EQ(texts(lines), std::vector<std::string>{"[AudioEngine] render strip1 closed"});
}

TEST(EventSnapshotReader, AFullLogEndsWithTheCountOfRecordsNotKept) {
    auto snapshot = std::make_unique<EventSnapshot<4>>();
    SnapshotReader<EngineEventLog<4>> reader;
    EngineEventLog<4> log{};
    // Sequences 10 to 20 make eleven records. The first four, 10 to 13, fill the log and the other
    // 11 - 4 = 7 are only counted.
    for (uint64_t seq = 10; seq < 21; ++seq) addRecord(log, 33, seq);  // 4 kept, 7 dropped
    publishEventSnapshot(*snapshot, log);
    std::vector<EventLine> lines;
    readCloseSnapshot(*snapshot, reader, kEventSideRender, 4, "closes", lines);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4].text, "[AudioEngine] render strip4: 7 more lines not kept");
    // The closing line takes the sequence of the last record kept, 13, which places it after the
    // kept lines when logs are merged.
    EXPECT_EQ(lines[4].sequence, 13u);
}

TEST(EventSnapshotReader, AnEmptyPublicationAfterAGapPrintsNothing) {
    auto snapshot = std::make_unique<EventSnapshot<24>>();
    SnapshotReader<EngineEventLog<24>> reader;
    EngineEventLog<24> log{};
    // Three publications would normally give a count line, but with no record to follow it nothing
    // is printed. The version is still taken over, so the gap is not counted again later.
    publishTimes(*snapshot, log, 3);
    std::vector<EventLine> lines;
    readOpenSnapshot(*snapshot, reader, kEventSideCapture, 0, "opens", lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(reader.lastVersion, 6u);
}

TEST(EventSnapshotReader, ACountAboveTheCapacityFormatsOnlyTheCapacity) {
    EngineEventLog<2> log{};
    addRecord(log, 36, 1);
    addRecord(log, 36, 2);
    // A count of 9 in a log of capacity 2 must not drive the loop past the second record. The
    // formatter is called directly, since the rule belongs to it and not to the snapshot.
    log.count = 9;
    std::vector<EventLine> lines;
    formatEventRecords2(log, kEventSideCapture, 0, lines);
    EXPECT_EQ(lines.size(), 2u);
}

// Builds a host log on the heap with its bytes zeroed, so the record count and the channel names
// start out empty.
struct AsioLog {
    std::unique_ptr<AsioHostLog> log = std::make_unique<AsioHostLog>();
    AsioLog() { std::memset(static_cast<void*>(log.get()), 0, sizeof *log); }
    void add(const EngineEvent& e) { log->log.records[log->log.count++] = e; }
    // The count is stored as given while at most 512 entries are filled, so a table can announce
    // more channels than it holds. Even channels are inputs, odd ones outputs.
    void table(uint64_t seq, uint32_t count) {
        log->channelTableSequence = seq;
        log->channelTableCount = count;
        for (uint32_t c = 0; c < count && c < 512; ++c) {
            std::snprintf(log->channels[c].name, sizeof log->channels[c].name, "In %u", c);
            log->channels[c].sampleType = 18;
            log->channels[c].isInput = c % 2 == 0;
        }
    }
};

TEST(AsioEventLog, TheChannelTableStandsInForItsRecord) {
    AsioLog a;
    // Record 52 prints one line of its own. Record 55 has the table's sequence, 8, so the 512
    // stored channels are printed in its place, followed by a line for the 600 - 512 = 88 others:
    // 514 lines in all.
    a.add(eventRecord(52, {600, 0}, "", "", 0, 0, 7));
    a.add(eventRecord(55, {600}, "", "", 0, 0, 8));
    a.table(8, 600);
    // The formatter has to stop at the size of the name field; looking for a terminator would run
    // on into the neighbouring fields.
    std::memset(a.log->channels[1].name, 'N', 32);  // a name with no terminator
    std::vector<EventLine> lines;
    printAsioEventLog(*a.log, lines);
    ASSERT_EQ(lines.size(), 1u + 512u + 1u);
    EXPECT_EQ(lines[1].text, "[AsioEngine] ch0 [in] \"In 0\" sampleType=18");
    EXPECT_EQ(lines[2].text, "[AsioEngine] ch1 [out] \"" + std::string(32, 'N') + "\" sampleType=18");
    EXPECT_EQ(lines.back().text, "[AsioEngine] 88 more channel lines not kept");
    EXPECT_EQ(lines.back().sequence, 8u);
}

TEST(AsioEventLog, AListRecordWithoutItsTableOrWithNoChannelsPrintsAsARecord) {
    struct Case {
        int64_t announced;
        uint64_t tableSeq;
        std::vector<std::string> expected;
    };
    // The list record has sequence 8 in every case and the table holds four channels. In the last
    // case the record announces 2, and just ch0 and ch1 are printed, so the record's own number
    // limits the lines.
    const Case cases[] = {
        {4, 99, {"[AsioEngine] 4 channel lines not kept"}},  // the table belongs to a newer list
        {-3, 8, {}},                                           // matched, but announces no channel
        {2, 8, {"[AsioEngine] ch0 [in] \"In 0\" sampleType=18", "[AsioEngine] ch1 [out] \"In 1\" sampleType=18"}},
    };
    for (const Case& c : cases) {
        AsioLog a;
        a.add(eventRecord(55, {c.announced}, "", "", 0, 0, 8));
        a.table(c.tableSeq, 4);
        std::vector<EventLine> lines;
        printAsioEventLog(*a.log, lines);
        EXPECT_EQ(texts(lines), c.expected) << c.announced;
    }
}

TEST(StreamEvents, LinesOfAllLogsComeInSequenceOrderFailuresToStandardError) {
    auto store = std::make_unique<EngineEventStore>();
    auto table = std::make_unique<CounterTable>();
    EngineEventLog<24> open{};
    // This record has the higher sequence, 12, against 11 for the close below, so the render line
    // must come first although the two sit in separate logs.
    open.records[open.count++] = eventRecord(29, {}, "boom", "", 0, 0, 12);
    open.dropped = 1;
    EngineEventLog<4> close{};
    addRecord(close, 36, 11);
    for (int i = 0; i < 3; ++i) publishEventSnapshot(store->captureOpen[2], open);
    publishEventSnapshot(store->renderClose[7], close);

    std::vector<std::pair<bool, std::string>> printed;
    // The flag is true for a line meant for standard error. Of the four expected lines only the
    // failed open carries it; the count lines around it do not.
    DiagnosticOutput output{[&](bool err, const std::string& line) { printed.emplace_back(err, line); }};
    pollStreamEvents(*store, *table, true, output);
    const std::vector<std::pair<bool, std::string>> expected = {
        {false, "[AudioEngine] render strip7 closed"},
        {false, "[AudioEngine] capture ch2: 3 opens since the last line; only the last is printed"},
        {true, "[AudioEngine] capture ch2: opening threw (boom) - counted as a failed open and retried"},
        {false, "[AudioEngine] capture ch2: 1 more lines not kept"},
    };
    EXPECT_EQ(printed, expected);

    printed.clear();
    pollStreamEvents(*store, *table, true, output);
    EXPECT_TRUE(printed.empty()) << "each publication prints once";
}

}  // namespace

}  // namespace event_snapshot_reader_test
